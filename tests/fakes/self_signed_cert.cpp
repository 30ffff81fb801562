/*
 * Builds a key and a certificate signed with that same key, then writes both as PEM text into
 * memory BIOs. The public key, names, dates and extension must be in place before X509_sign,
 * because the signature covers them. When a checked step fails the result is a pair of empty
 * strings, and the owning pointers free what was made so far.
 */
#include "fakes/self_signed_cert.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace orvel::testing {
namespace {

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct ExtDeleter {
  void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
};

std::string BioText(BIO* bio) {
  char* data = nullptr;
  // The BIO only lends this pointer, so the text is copied out while the BIO still exists.
  const long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

}  // namespace

PemPair MakeSelfSignedCert() {
  std::unique_ptr<EVP_PKEY, KeyDeleter> key(EVP_EC_gen("P-256"));
  std::unique_ptr<X509, X509Deleter> cert(X509_new());
  if (!key || !cert) return {};
  // The field counts from zero, so 2 means version 3.
  X509_set_version(cert.get(), 2);  // v3, for the extension
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // A start 60 seconds in the past leaves room for a peer whose clock is slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 60 * 60);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  std::unique_ptr<X509_EXTENSION, ExtDeleter> san(
      X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, "IP:127.0.0.1"));
  // X509_add_ext stores a copy, so san still frees its own object.
  if (!san || X509_add_ext(cert.get(), san.get(), -1) != 1) return {};
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return {};

  std::unique_ptr<BIO, BioDeleter> cert_bio(BIO_new(BIO_s_mem()));
  std::unique_ptr<BIO, BioDeleter> key_bio(BIO_new(BIO_s_mem()));
  if (!cert_bio || !key_bio) return {};
  if (PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
          1) {
    return {};
  }
  return {BioText(cert_bio.get()), BioText(key_bio.get())};
}

}  // namespace orvel::testing
