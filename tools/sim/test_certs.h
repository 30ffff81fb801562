// A certificate and its key, made fresh when a test needs TLS (or kept from
// before, for orvel-sim) and written as PEM files to a private temporary
// directory that disappears with the object:
// self-signed (and able to sign others, as a private CA), or signed by such a
// one. By default the certificate names "localhost" and 127.0.0.1, so HTTPS
// and WSS test servers on 127.0.0.1 can present it; a client trusts it only
// when told to (for instance through SSL_CERT_FILE, naming it or its CA). One
// thread creates and destroys it; its paths may be read from any thread
// meanwhile.
#pragma once

#include <memory>
#include <string>
#include <vector>

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;
typedef struct ssl_ctx_st SSL_CTX;

namespace orvel::sim {

struct TestCertNames {
  std::vector<std::string> dns{"localhost"};
  std::vector<std::string> ips{"127.0.0.1"};
  // RSA in place of EC: what a server of only old TLS versions can still use
  // for a key exchange that clients accept.
  bool rsa_key = false;
  // The subject's common name; empty: the first DNS name, or "orvel test".
  std::string common_name;
  // Valid from an hour ago, so clock skew between steps never matters, for a
  // week; seconds from now. An end in the past makes an expired certificate.
  long not_before = -3600;
  long not_after = 7L * 24 * 3600;
};

// Names for a certificate that names nothing but `common_name`: a CA's, or
// one whose host name stands only where modern clients no longer look.
TestCertNames OnlyCommonName(const std::string& common_name);

class TestCert {
  struct PrivateTag {};

 public:
  // Nullptr with a reason in *err when OpenSSL or the file system fails.
  static std::unique_ptr<TestCert> Create(std::string* err);
  static std::unique_ptr<TestCert> Create(const TestCertNames& names, std::string* err);
  // One made before and kept (orvel-sim --keys-dir), its PEM texts written
  // to a directory of its own as the others'. Not checked: a key that is not
  // the certificate's fails when a server context loads them.
  static std::unique_ptr<TestCert> FromPem(const std::string& cert_pem, const std::string& key_pem,
                                           std::string* err);
  // A server certificate (not a CA) issued by `ca`.
  static std::unique_ptr<TestCert> CreateSignedBy(const TestCert& ca, const TestCertNames& names,
                                                  std::string* err);

  TestCert(PrivateTag, std::string dir);
  TestCert(const TestCert&) = delete;
  TestCert& operator=(const TestCert&) = delete;
  ~TestCert();

  const std::string& dir() const { return dir_; }
  const std::string& cert_path() const { return cert_path_; }  // PEM certificate
  const std::string& key_path() const { return key_path_; }    // PEM private key
  // The same texts, for servers that take them from memory.
  std::string CertPem() const;
  std::string KeyPem() const;
  // "sha256//" and the Base64 of the SHA-256 of its DER public key; "" when
  // the file cannot be read.
  std::string Pin() const;
  // The same of the certificate in the PEM file `path`.
  static std::string PinOfFile(const std::string& path);

 private:
  // A new directory of its own under $TMPDIR, mode 0700.
  static std::unique_ptr<TestCert> MakeDir(std::string* err);
  // Self-signed when there is no issuer.
  static std::unique_ptr<TestCert> Write(const TestCertNames& names, X509* issuer_cert,
                                         EVP_PKEY* issuer_key, std::string* err);

  std::string dir_;
  std::string cert_path_;
  std::string key_path_;
};

// The certificates that the TLS tests of whole programs share: a private CA,
// a server certificate it signed (naming localhost and 127.0.0.1), a
// self-signed one that nothing trusts, and a router's own, which names only
// router.lan, as a router's does. Nullptr with a reason in *err on failure.
struct TestPki {
  std::unique_ptr<TestCert> ca, server, untrusted, router;
  static std::unique_ptr<TestPki> Create(std::string* err);
};

// A TLS server context that presents `cert`, ready for one reader and one
// writer thread (ConfigureForSharedUse); nullptr when OpenSSL refuses it.
std::shared_ptr<SSL_CTX> ServerTlsContext(const TestCert& cert);

}  // namespace orvel::sim
