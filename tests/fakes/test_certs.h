// A self-signed certificate and its key, made fresh when a test needs TLS and
// written as PEM files to a private temporary directory that disappears with
// the object. By default the certificate names "localhost" and 127.0.0.1, so
// HTTPS and WSS test servers on 127.0.0.1 can present it; a client trusts it
// only when told to (for instance through SSL_CERT_FILE). One thread creates
// and destroys it; its paths may be read from any thread meanwhile.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace orvel::fakes {

struct TestCertNames {
  std::vector<std::string> dns{"localhost"};
  std::vector<std::string> ips{"127.0.0.1"};
  // RSA in place of EC: what a server of only old TLS versions can still use
  // for a key exchange that clients accept.
  bool rsa_key = false;
};

class TestCert {
  struct PrivateTag {};

 public:
  // Nullptr with a reason in *err when OpenSSL or the file system fails.
  static std::unique_ptr<TestCert> Create(std::string* err);
  static std::unique_ptr<TestCert> Create(const TestCertNames& names, std::string* err);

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

 private:
  std::string dir_;
  std::string cert_path_;
  std::string key_path_;
};

}  // namespace orvel::fakes
