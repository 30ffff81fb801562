/*
 * Tests both directions of the pin code against two fixed certificates, one with an EC key and one
 * with an RSA key. The first test parses each PEM text and compares the computed pin with the one
 * the openssl tool gave. The second feeds a table of settings to the parser, reusing those two
 * pins as its valid input. Rejected entries check the error text as well as the result, since that
 * text is what tells an admin what is wrong.
 */
#include "platform/public_key_pin.h"

#include <openssl/pem.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace orvel {
namespace {

// Certificates made with the openssl tool, and their pins as
// openssl x509 -pubkey -noout | openssl pkey -pubin -outform der |
// openssl dgst -sha256 -binary | base64 gives them.
constexpr char kEcCert[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBfjCCASWgAwIBAgIUHxwc57dSGPr7YgNG77FGQt0vOQMwCgYIKoZIzj0EAwIw\n"
    "FTETMBEGA1UEAwwKcm91dGVyLmxhbjAeFw0yNjEyMTYxNTM5MTVaFw0zNjEyMTMx\n"
    "NTM5MTVaMBUxEzARBgNVBAMMCnJvdXRlci5sYW4wWTATBgcqhkjOPQIBBggqhkjO\n"
    "PQMBBwNCAAQ45kvrnTxZsvEy7ylFQoUTEPmqWmGlTssRQgTdSObW/iMGYHGx5UrO\n"
    "5mGtp1hGZcp+kdzl4FmAys5I61U8v+azo1MwUTAdBgNVHQ4EFgQUdxJI/YGRPFOu\n"
    "xyXsUA9TeZZlGtwwHwYDVR0jBBgwFoAUdxJI/YGRPFOuxyXsUA9TeZZlGtwwDwYD\n"
    "VR0TAQH/BAUwAwEB/zAKBggqhkjOPQQDAgNHADBEAiBn7CNaMGvT6zj+hnJRsnnX\n"
    "qfSJlP05U/T6plffB3y8rAIgXVMPVSfR/Dck39Gwy9PkmKgmgqnC7z9gQa7y2P5v\n"
    "sxM=\n"
    "-----END CERTIFICATE-----\n";
constexpr char kEcPin[] = "sha256//g29WY7aQsULRVnSL7/MCTrw7tUSvWMC5+iTIv9O8SU0=";
constexpr char kRsaCert[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIICCDCCAXGgAwIBAgIUYDeC7WkrOckmgVPlKyR38NAccwUwDQYJKoZIhvcNAQEL\n"
    "BQAwFjEUMBIGA1UEAwwLMTkyLjE2OC4xLjEwHhcNMjYxMjE2MTUzOTE3WhcNMzYx\n"
    "MjEzMTUzOTE3WjAWMRQwEgYDVQQDDAsxOTIuMTY4LjEuMTCBnzANBgkqhkiG9w0B\n"
    "AQEFAAOBjQAwgYkCgYEAyaaM2fCRFwc9vJVHdM9SQDjO28Fvo6JP79EF/GwUFG8P\n"
    "SZzc6vgH6N/WubBF6wOJCnIPP0Dl5mlXGlEu+P2mCjZ0mcaLuc/pXKDxzEJf/NdW\n"
    "zFfWnaA82XpRURszPcfd/rFdnkzH1YM2bbcMCELeZTCs+wWcSO9V7JT3fWfx/pMC\n"
    "AwEAAaNTMFEwHQYDVR0OBBYEFC7DCZ7eRiwbHXA0v/i8+6fKBtBCMB8GA1UdIwQY\n"
    "MBaAFC7DCZ7eRiwbHXA0v/i8+6fKBtBCMA8GA1UdEwEB/wQFMAMBAf8wDQYJKoZI\n"
    "hvcNAQELBQADgYEAvhB0sdzm+BbN9oF6hqgCMHMv/D54mFTUVgdsaZhpKngPbif6\n"
    "Tj9VdYVlvKAqxohRP3ctgtY/KGh5FZHr0ndMqZNEy6fLA7+1Bnn5vsYR6RiWafbJ\n"
    "mz6pisG7dq4T4vgb16EicDHaeTZokCseUS8hysJ8dT3Bb/RJbZzDp78MI9k=\n"
    "-----END CERTIFICATE-----\n";
constexpr char kRsaPin[] = "sha256//cBDpcCU98cC5QiSnvOlVzBhaGXDhtUC+3yq1FMJquRY=";

TEST(PublicKeyPinTest, IsTheHashOfTheDerPublicKeyAsTheOpensslToolGivesIt) {
  // std::pair turns the arrays into const char pointers, so both entries have one type although
  // the certificates differ in length.
  for (const auto& [pem, pin] : {std::pair{kEcCert, kEcPin}, std::pair{kRsaCert, kRsaPin}}) {
    // A length of -1 makes OpenSSL measure the text up to its NUL. The BIO reads the array in
    // place without copying it.
    const std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem, -1), BIO_free);
    const std::unique_ptr<X509, decltype(&X509_free)> cert(
        PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
    // Stops here when the PEM text does not parse; otherwise the null certificate would yield ""
    // and look like a wrong pin.
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(PublicKeyPin(cert.get()), pin);
  }
  // No certificate gives an empty pin, not a crash.
  EXPECT_EQ(PublicKeyPin(nullptr), "");
}

TEST(ParsePublicKeyPinsTest, TakesOnlyWhatLibcurlCanMatch) {
  const std::string a = kEcPin, b = kRsaPin;
  // Drops the 8 characters of "sha256//" and leaves the 44 of Base64, from which the malformed
  // entries below are built.
  const std::string a64 = a.substr(8);
  // Several entries keep the right length and fail on another rule. The Base64 of 31 bytes also
  // has 44 characters, but its first "=" stands where a digit must be; that of 33 bytes has no "="
  // at the end. The entry with a space inside shows that trimming touches only the ends of a pin.
  struct Case {
    std::string text;
    bool ok;
    // Empty in a refused entry means that only the wording shared by malformed pins is checked.
    std::string result;  // the pins, or the error
  } cases[] = {
      {a, true, a},
      {a + ";" + b, true, a + ";" + b},
      {" " + a + "\t; " + b + " ", true, a + ";" + b},
      // Zero bytes are a digest like any other.
      {"sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", true,
       "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="},
      // libcurl would read a file of this name.
      {"/etc/router.pem", false,
       "\"/etc/router.pem\" is not sha256// followed by the Base64 of a 32-byte SHA-256 digest"},
      {a64, false,
       "\"" + a64 + "\" is not sha256// followed by the Base64 of a 32-byte SHA-256 digest"},
      {"SHA256//" + a64, false, ""},
      {"sha1//" + a64, false, ""},
      {"sha256//" + a64.substr(0, 43), false, ""},  // no padding
      {"sha256//" + a64 + "=", false, ""},
      // 31 and 33 bytes.
      {"sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==", false, ""},
      {"sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", false, ""},
      // The URL-safe alphabet, and a last digit with bits beyond the digest.
      {"sha256//dMlWBAQ0J_C-4dDha_pTr9U39zatAHPEzE4cyzqCtdw=", false, ""},
      {"sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAB=", false, ""},
      {"sha256//" + a64.substr(0, 20) + " " + a64.substr(21), false, ""},
      {a + ";", false, "an empty pin in \"" + a + ";\""},
      {a + "; ;" + b, false, "an empty pin in \"" + a + "; ;" + b + "\""},
      {"", false, "an empty pin in \"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The old text in pins shows that success replaces it rather than adding to it.
    std::string pins = "stale", err;
    EXPECT_EQ(ParsePublicKeyPins(c.text, &pins, &err), c.ok) << err;
    if (c.ok) {
      EXPECT_EQ(pins, c.result);
    } else if (!c.result.empty()) {
      EXPECT_EQ(err, c.result);
    } else {
      // This wording also tells a malformed pin from an empty one, which has a different message.
      EXPECT_NE(err.find("is not sha256// followed by"), std::string::npos) << err;
    }
  }
}

}  // namespace
}  // namespace orvel
