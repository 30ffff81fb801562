#include "sim/test_certs.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "net/tls.h"
#include "platform/public_key_pin.h"
#include "sim/openssl_ptr.h"

namespace orvel::sim {
namespace {

std::string OpenSslError(const char* what) {
  char buf[256];
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  ERR_clear_error();
  return std::string(what) + ": " + buf;
}

bool AddExtension(X509* cert, X509* issuer, int nid, const std::string& value, std::string* err) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509ExtensionPtr ext(X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value.c_str()));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) {
    *err = OpenSslError(("extension " + value).c_str());
    return false;
  }
  return true;
}

// Self-signed and a CA without an issuer, else a server certificate that the
// issuer's key signs.
bool BuildCert(const TestCertNames& names, X509* issuer_cert, EVP_PKEY* issuer_key,
               X509Ptr* out_cert, PkeyPtr* out_key, std::string* err) {
  PkeyPtr key(names.rsa_key ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048})
                            : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  X509Ptr cert(X509_new());
  if (!key || !cert) {
    *err = OpenSslError("key");
    return false;
  }
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_set_version(cert.get(), 2);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), names.not_before);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), names.not_after);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  const std::string cn = !names.common_name.empty() ? names.common_name
                         : names.dns.empty()        ? "orvel test"
                                                    : names.dns.front();
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509* const signer = issuer_cert ? issuer_cert : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));

  std::string san;
  for (const std::string& d : names.dns) san += (san.empty() ? "DNS:" : ",DNS:") + d;
  for (const std::string& ip : names.ips) san += (san.empty() ? "IP:" : ",IP:") + ip;
  const bool ca = issuer_cert == nullptr;
  if (!AddExtension(cert.get(), signer, NID_basic_constraints,
                    ca ? "critical,CA:TRUE" : "critical,CA:FALSE", err) ||
      !AddExtension(cert.get(), signer, NID_key_usage,
                    ca ? "critical,digitalSignature,keyCertSign" : "critical,digitalSignature",
                    err) ||
      !AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth", err) ||
      !AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash", err) ||
      (!ca &&
       !AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always", err)) ||
      (!san.empty() && !AddExtension(cert.get(), signer, NID_subject_alt_name, san, err))) {
    return false;
  }
  if (X509_sign(cert.get(), issuer_key ? issuer_key : key.get(), EVP_sha256()) == 0) {
    *err = OpenSslError("sign");
    return false;
  }
  *out_cert = std::move(cert);
  *out_key = std::move(key);
  return true;
}

}  // namespace

TestCert::TestCert(PrivateTag, std::string dir)
    : dir_(std::move(dir)), cert_path_(dir_ + "/cert.pem"), key_path_(dir_ + "/key.pem") {}

TestCert::~TestCert() {
  ::unlink(cert_path_.c_str());
  ::unlink(key_path_.c_str());
  ::rmdir(dir_.c_str());
}

std::unique_ptr<TestCert> TestCert::Create(std::string* err) {
  return Create(TestCertNames{}, err);
}

std::unique_ptr<TestCert> TestCert::Create(const TestCertNames& names, std::string* err) {
  return Write(names, nullptr, nullptr, err);
}

std::unique_ptr<TestCert> TestCert::CreateSignedBy(const TestCert& ca, const TestCertNames& names,
                                                   std::string* err) {
  const FilePtr cert_file(std::fopen(ca.cert_path().c_str(), "r"));
  const FilePtr key_file(std::fopen(ca.key_path().c_str(), "r"));
  const X509Ptr cert(cert_file ? PEM_read_X509(cert_file.get(), nullptr, nullptr, nullptr)
                               : nullptr);
  const PkeyPtr key(key_file ? PEM_read_PrivateKey(key_file.get(), nullptr, nullptr, nullptr)
                             : nullptr);
  if (!cert || !key) {
    *err = "reading the CA in " + ca.dir() + " failed";
    return nullptr;
  }
  return Write(names, cert.get(), key.get(), err);
}

std::unique_ptr<TestCert> TestCert::MakeDir(std::string* err) {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/orvel-cert-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) {
    *err = "mkdtemp " + templ + " failed";
    return nullptr;
  }
  return std::make_unique<TestCert>(PrivateTag{}, templ);
}

std::unique_ptr<TestCert> TestCert::FromPem(const std::string& cert_pem, const std::string& key_pem,
                                            std::string* err) {
  auto result = MakeDir(err);
  if (!result) return nullptr;
  std::ofstream cert_file(result->cert_path_, std::ios::binary);
  std::ofstream key_file(result->key_path_, std::ios::binary);
  if (!(cert_file << cert_pem) || !(key_file << key_pem) || !cert_file.flush() ||
      !key_file.flush()) {
    *err = "writing PEM files to " + result->dir_ + " failed";
    return nullptr;
  }
  return result;
}

std::unique_ptr<TestCert> TestCert::Write(const TestCertNames& names, X509* issuer_cert,
                                          EVP_PKEY* issuer_key, std::string* err) {
  X509Ptr cert;
  PkeyPtr key;
  if (!BuildCert(names, issuer_cert, issuer_key, &cert, &key, err)) return nullptr;
  auto result = MakeDir(err);
  if (!result) return nullptr;

  FilePtr cert_file(std::fopen(result->cert_path_.c_str(), "w"));
  FilePtr key_file(std::fopen(result->key_path_.c_str(), "w"));
  if (!cert_file || !key_file || PEM_write_X509(cert_file.get(), cert.get()) != 1 ||
      PEM_write_PrivateKey(key_file.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      std::fflush(cert_file.get()) != 0 || std::fflush(key_file.get()) != 0) {
    *err = "writing PEM files to " + result->dir_ + " failed";
    return nullptr;
  }
  return result;
}

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

std::string TestCert::CertPem() const { return ReadFile(cert_path_); }
std::string TestCert::KeyPem() const { return ReadFile(key_path_); }

std::string TestCert::Pin() const { return PinOfFile(cert_path_); }

std::string TestCert::PinOfFile(const std::string& path) {
  const FilePtr file(std::fopen(path.c_str(), "r"));
  const X509Ptr cert(file ? PEM_read_X509(file.get(), nullptr, nullptr, nullptr) : nullptr);
  return cert ? ::orvel::PublicKeyPin(cert.get()) : "";
}

std::shared_ptr<SSL_CTX> ServerTlsContext(const TestCert& cert) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx ||
      SSL_CTX_use_certificate_file(ctx.get(), cert.cert_path().c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), cert.key_path().c_str(), SSL_FILETYPE_PEM) != 1) {
    return nullptr;
  }
  ConfigureForSharedUse(ctx.get());
  return ctx;
}

TestCertNames OnlyCommonName(const std::string& common_name) {
  TestCertNames names;
  names.dns = {};
  names.ips = {};
  names.common_name = common_name;
  return names;
}

std::unique_ptr<TestPki> TestPki::Create(std::string* err) {
  auto pki = std::make_unique<TestPki>();
  pki->ca = TestCert::Create(OnlyCommonName("orvel test CA"), err);
  if (pki->ca) pki->server = TestCert::CreateSignedBy(*pki->ca, {}, err);
  if (pki->server) pki->untrusted = TestCert::Create(err);
  TestCertNames router_names;
  router_names.dns = {"router.lan"};
  router_names.ips = {};
  if (pki->untrusted) pki->router = TestCert::Create(router_names, err);
  return pki->router ? std::move(pki) : nullptr;
}

}  // namespace orvel::sim
