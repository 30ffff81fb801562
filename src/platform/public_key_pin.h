// Public-key pins in libcurl's form, "sha256//" and the Base64 of the SHA-256
// of a certificate's DER SubjectPublicKeyInfo: reading a list of them from a
// setting, and the pin of a certificate, to tell an admin what to pin. Pure.
#pragma once

#include <string>
#include <string_view>

typedef struct x509_st X509;

namespace orvel {

inline constexpr std::string_view kPinPrefix = "sha256//";

// Reads pins joined by ";" (spaces around each are ignored) into the form
// libcurl compares, "sha256//A;sha256//B". False with the reason in *err when
// any is not "sha256//" followed by the padded Base64 of exactly 32 bytes:
// libcurl would take such a text as a file name or never match it.
bool ParsePublicKeyPins(std::string_view text, std::string* pins, std::string* err);

// The pin of the certificate's public key, or "" when it cannot be encoded.
std::string PublicKeyPin(const X509* cert);

}  // namespace orvel
