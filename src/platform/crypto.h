// Digests, Base64 and random bytes through OpenSSL. Pure or thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace orvel {

// MD5 of the bytes as 32 lowercase hexadecimal digits.
std::string Md5Hex(std::string_view data);
// Raw 20-byte SHA-1 digest.
std::string Sha1(std::string_view data);
// Raw 32-byte SHA-256 digest.
std::string Sha256(std::string_view data);
// Standard Base64 (RFC 4648 alphabet, "=" padding).
std::string Base64Encode(std::string_view data);
// `n` bytes from a cryptographically secure source; empty on failure.
std::string RandomBytes(size_t n);

}  // namespace orvel
