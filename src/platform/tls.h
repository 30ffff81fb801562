// OpenSSL set-up for TLS over a non-blocking socket: the client session of the
// WebSocket client (server name, certificate checks) and the socket binding
// that test servers use as well. The session owns nothing but itself; the
// socket stays with the caller. Safe from any thread; each SSL object is then
// used under its owner's rules.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>

namespace orvel {

struct SslFree {
  void operator()(SSL* ssl) const;
};
struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const;
};
using SslPtr = std::unique_ptr<SSL, SslFree>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

// A client session on the connected socket `fd`, ready for the handshake.
// `host` is sent as server name unless it is an IP address, and the peer's
// certificate must chain to the system's trusted roots and match `host`,
// unless `insecure` is set, when nothing about the certificate is checked. No
// application protocol is offered; nothing older than TLS 1.2 is accepted.
SslPtr NewTlsClient(int fd, const std::string& host, bool insecure, std::string* err);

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

}  // namespace orvel
