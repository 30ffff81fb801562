/*
 * Keeps a PEM key and certificate in a folder and hands the same pair out again on later runs.
 * PrepareKeysDir comes first, since KeptCert does not check the folder itself. KeptCert makes a
 * pair only when both files are missing; otherwise it checks what is there and refuses a misfit
 * with a message, leaving the files for the user to remove.
 */
#include "kept_keys.h"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "platform/descriptor.h"
#include "platform/small_file.h"
#include "sim/openssl_ptr.h"

namespace orvel::sim {
namespace {

// A PEM key or certificate is a few KiB; a bound for reading one.
constexpr size_t kMaxPem = 64 * 1024;
// Kept ones outlive many restarts: ten years.
constexpr long kKeptValidity = 3650L * 24 * 3600;

std::string Octal(mode_t mode) {
  // The mask drops the file type and leaves at most four octal digits, so the text fits: a
  // folder's 040755 becomes "0755".
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

}  // namespace

bool PrepareKeysDir(const std::string& dir, std::string* err) {
  // mkdir never follows a link in the last part: one planted there fails
  // with EEXIST and is refused below.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    *err = dir + ": " + ErrnoText(errno);
    return false;
  }
  struct stat st {};
  // lstat reports a link itself, not its target. A folder just made passes through the same checks
  // as one that was there.
  if (::lstat(dir.c_str(), &st) != 0) {
    *err = dir + ": " + ErrnoText(errno);
    return false;
  }
  // The type is tested before owner and mode, so that a link is reported as a link. Any group or
  // other bit refuses the folder: 0750 & 077 leaves 050, while 0700 leaves 0.
  if (S_ISLNK(st.st_mode)) {
    *err = dir + " is a symbolic link, which is not followed for keys";
  } else if (!S_ISDIR(st.st_mode)) {
    *err = dir + " is not a folder";
  } else if (st.st_uid != ::geteuid()) {
    *err = dir + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  } else if ((st.st_mode & 077) != 0) {
    *err = dir + " is open to others (mode " + Octal(st.st_mode) +
           "): keys need a folder of your own (chmod 700 " + dir + ")";
  } else {
    return true;
  }
  return false;
}

std::unique_ptr<sim::TestCert> KeptCert(const std::string& dir, const std::string& role,
                                        const sim::TestCertNames& names, const std::string& address,
                                        bool* made, std::string* err) {
  const std::string key_path = dir + "/" + role + "-key.pem";
  const std::string cert_path = dir + "/" + role + "-cert.pem";
  const std::string advice = ": remove " + key_path + " and " + cert_path + " for new ones";
  // Both files are read before anything is decided, because one missing file means something else
  // than two.
  const SmallFile key = ReadSmallFile(key_path, kMaxPem, std::chrono::seconds(1));
  const SmallFile cert = ReadSmallFile(cert_path, kMaxPem, std::chrono::seconds(1));
  *made = false;

  if (key.status == SmallFileStatus::kMissing && cert.status == SmallFileStatus::kMissing) {
    // Only the validity differs from what the caller asked for.
    sim::TestCertNames kept = names;
    kept.not_after = kKeptValidity;
    auto fresh = sim::TestCert::Create(kept, err);
    if (!fresh) return nullptr;
    // The key first: a certificate alone is never left without it.
    if (!WriteWholeFile(key_path, fresh->KeyPem(), 0600, err) ||
        !WriteWholeFile(cert_path, fresh->CertPem(), 0644, err)) {
      *err = "cannot write in " + dir + ": " + *err;
      return nullptr;
    }
    *made = true;
    return fresh;
  }
  // Half a pair ends here with the path at fault. It is not completed, since a new key would not
  // fit the old certificate.
  for (const auto* file : {&key, &cert}) {
    if (file->status != SmallFileStatus::kRead) {
      *err = (file == &key ? key_path : cert_path) + ": " + file->error + advice;
      return nullptr;
    }
  }

  // The length -1 makes OpenSSL measure the text up to its first NUL. The BIOs read the strings in
  // place, so `cert` and `key` must outlive them.
  const sim::BioPtr cert_bio(BIO_new_mem_buf(cert.content.data(), -1));
  const sim::BioPtr key_bio(BIO_new_mem_buf(key.content.data(), -1));
  const sim::X509Ptr x509(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  const sim::PkeyPtr pkey(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  // Both must have parsed before they are compared. Only a result of 1 counts as a match, so an
  // error inside OpenSSL refuses the pair too.
  if (!x509) {
    *err = cert_path + " holds no certificate" + advice;
  } else if (!pkey) {
    *err = key_path + " holds no private key" + advice;
  } else if (X509_check_private_key(x509.get(), pkey.get()) != 1) {
    *err = key_path + " is not the key of " + cert_path + advice;
  } else if (X509_cmp_current_time(X509_get0_notAfter(x509.get())) < 0) {
    *err = cert_path + " has expired" + advice;
  } else if (!address.empty() && X509_check_ip_asc(x509.get(), address.c_str(), 0) != 1) {
    *err = cert_path + " does not name " + address + advice;
  } else {
    return sim::TestCert::FromPem(cert.content, key.content, err);
  }
  return nullptr;
}

}  // namespace orvel::sim
