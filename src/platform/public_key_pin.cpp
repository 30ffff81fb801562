/*
 * Checks a setting's list of public-key pins, and builds the pin of a given certificate. The
 * parser cuts the text at semicolons, trims each piece, tests its prefix and digest text, and
 * joins what passed with bare semicolons. The other direction hashes the certificate's DER public
 * key and puts the same prefix before it. No state is kept between calls.
 */
#include "platform/public_key_pin.h"

#include <openssl/x509.h>

#include <memory>

#include "platform/ascii.h"
#include "platform/crypto.h"
#include "platform/quote.h"

namespace orvel {
namespace {

// The Base64 of 32 bytes: 43 digits, the last carrying 4 bits, and one "=".
constexpr size_t kPinDigits = 44;

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// libcurl compares the text of the Base64, so only the one canonical
// encoding of a digest can ever match.
bool IsSha256Base64(std::string_view b64) {
  if (b64.size() != kPinDigits || b64.back() != '=') return false;
  for (size_t i = 0; i + 1 < kPinDigits; ++i) {
    if (Base64Value(b64[i]) < 0) return false;
  }
  // 43 digits hold 258 bits, two more than the digest, so the last digit's low two bits must be
  // zero: "A" (0) passes, "B" (1) does not.
  return (Base64Value(b64[kPinDigits - 2]) & 0x3) == 0;
}

}  // namespace

bool ParsePublicKeyPins(std::string_view text, std::string* pins, std::string* err) {
  const std::string_view all = text;
  // Built apart from *pins, which stays untouched when a later pin is refused.
  std::string out;
  for (;;) {
    const size_t semicolon = text.find(';');
    const std::string_view pin = TrimSpacesAndTabs(text.substr(0, semicolon));
    if (pin.empty()) {
      *err = "an empty pin in " + QuoteString(all);
      return false;
    }
    if (pin.substr(0, kPinPrefix.size()) != kPinPrefix ||
        !IsSha256Base64(pin.substr(kPinPrefix.size()))) {
      *err =
          QuoteString(pin) + " is not sha256// followed by the Base64 of a 32-byte SHA-256 digest";
      return false;
    }
    if (!out.empty()) out.push_back(';');
    out.append(pin);
    // Leaves only after a piece with no semicolon behind it, so "A;" goes round once more and
    // fails on the empty piece.
    if (semicolon == std::string_view::npos) break;
    text.remove_prefix(semicolon + 1);
  }
  *pins = std::move(out);
  return true;
}

std::string PublicKeyPin(const X509* cert) {
  const EVP_PKEY* key = cert ? X509_get0_pubkey(cert) : nullptr;
  if (key == nullptr) return "";
  unsigned char* der = nullptr;
  const int n = i2d_PUBKEY(key, &der);
  if (n <= 0) return "";
  // i2d_PUBKEY allocated the buffer because der was null, so it has to be released with
  // OPENSSL_free.
  const std::unique_ptr<unsigned char, void (*)(void*)> owned(der,
                                                              [](void* p) { OPENSSL_free(p); });
  return std::string(kPinPrefix) + Base64Encode(Sha256(std::string_view(
                                       reinterpret_cast<char*>(der), static_cast<size_t>(n))));
}

}  // namespace orvel
