// OpenSSL set-up for TLS over a non-blocking socket: the client session of the
// WebSocket client (server name, certificate checks) and the socket binding
// that test servers use as well. The session owns nothing but itself; the
// socket stays with the caller. Safe from any thread; each SSL object is then
// used under its owner's rules.
#pragma once

#include <openssl/types.h>

#include <map>
#include <memory>
#include <string>

#include "platform/mutex.h"

// As <openssl/ssl.h> declares it, without all of that header.
typedef struct ssl_session_st SSL_SESSION;

namespace orvel {

struct SslFree {
  void operator()(SSL* ssl) const;
};
struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const;
};
struct SslSessionFree {
  void operator()(SSL_SESSION* session) const;
};
using SslPtr = std::unique_ptr<SSL, SslFree>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslSessionPtr = std::unique_ptr<SSL_SESSION, SslSessionFree>;

// The latest resumable TLS session with each server, so that a reconnect
// resumes it instead of making a full handshake. Thread-safe: sessions are
// offered on the connecting thread and arrive on whichever thread reads the
// connection (TLS 1.3 sends them after the handshake). Must outlive every
// session it is attached to.
class TlsSessionCache {
 public:
  TlsSessionCache() = default;
  TlsSessionCache(const TlsSessionCache&) = delete;
  TlsSessionCache& operator=(const TlsSessionCache&) = delete;

  // Offers the session kept under `key` to the client `ssl`, not yet
  // connected, and keeps under `key` what the server issues on it. `ctx`
  // is the one `ssl` was made from.
  void Attach(SSL_CTX* ctx, SSL* ssl, const std::string& key) EXCLUDES(mu_);

 private:
  struct Slot {
    TlsSessionCache* owner = nullptr;
    SslSessionPtr session;
  };
  static int OnNewSession(SSL* ssl, SSL_SESSION* session);

  // A leaf lock: OnNewSession takes it inside OpenSSL's callback, while the
  // reading thread holds its stream's lock, so nothing under it may take
  // another lock or call what could call back here.
  Mutex mu_;
  std::map<std::string, Slot> slots_ GUARDED_BY(mu_);  // nodes stay put: SSLs point at them
};

// Where a client connection may resume a session: the cache and the key of
// the server (host, port and whatever else the session depends on).
struct TlsResumption {
  TlsSessionCache* cache = nullptr;
  std::string key;
};

// How a client trusts its peer's certificate.
struct TlsTrust {
  bool insecure = false;  // nothing about the certificate is checked
  // PEM certificates trusted beside the system's roots (a private CA); ""
  // for none.
  std::string ca_file;
};

// A client session on the connected socket `fd`, ready for the handshake.
// `host` is sent as server name unless it is an IP address, and the peer's
// certificate must chain to the system's trusted roots (or to trust.ca_file)
// and name `host` in its subject alternative names (never its common name,
// as browsers check), unless trust.insecure is set, when nothing about the
// certificate is checked. No application protocol is offered; nothing older
// than TLS 1.2 is accepted. With `resumption`, the session of the last
// connection under the same key is offered and the new one kept.
SslPtr NewTlsClient(int fd, const std::string& host, const TlsTrust& trust, std::string* err,
                    const TlsResumption* resumption = nullptr);

// Whether `path` holds at least one PEM certificate that OpenSSL can load;
// false with the reason in *err otherwise.
bool LoadableCertificates(const std::string& path, std::string* err);

// Binds `ssl` to the socket `fd` for reading and writing. Writes never raise
// SIGPIPE on a closed connection; they fail with EPIPE instead.
bool AttachSocket(SSL* ssl, int fd, std::string* err);

// Turns on what a session driven by one reader and one writer thread needs:
// partial writes that can be resumed with the same buffer, and no
// renegotiation (which would let a write consume incoming bytes behind the
// reader's back).
void ConfigureForSharedUse(SSL_CTX* ctx);

// The reason of the oldest queued OpenSSL error, e.g. "certificate verify
// failed"; clears the calling thread's error queue.
std::string TakeTlsErrorText();

// True when `host` is an IPv4 or IPv6 address (an IPv6 zone is allowed).
bool IsIpAddress(const std::string& host);

// Whether `cert` has a subject alternative name extension: without one, a
// name in its subject's common name alone is not accepted.
bool HasSubjectAltName(const X509* cert);

// Why a certificate without subject alternative names is refused, after
// "certificate verify failed"-like prefixes.
inline constexpr char kNoSubjectAltNameText[] =
    "the certificate has no subject alternative name (a name only in its common name is not "
    "accepted)";

// Whether a certificate check failed on a certificate's dates: not yet valid,
// or expired. `verify_result` is OpenSSL's X509_V_ERR_* code.
bool IsCertificateDateError(long verify_result);

}  // namespace orvel
