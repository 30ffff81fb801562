/*
 * Moves bytes over a connected socket, plain or through an OpenSSL session, giving up at a
 * deadline. Handshake, Read and WriteAll share one loop: try the call, and if it would block, poll
 * in Wait for the direction it asked for and try again, which needs a non-blocking descriptor.
 * io_mu_ guards each session call but is free during the poll, so Close() can get in from another
 * thread. A TLS stream must pass Handshake first, since it sets the tls_usable_ flag that the
 * other calls check.
 */
#include "platform/net_stream.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace orvel {
namespace {

// SSL_read and SSL_write take an int length.
constexpr size_t kMaxTlsChunk = INT_MAX;

}  // namespace

NetStream::NetStream(UniqueFd fd, SslPtr ssl) : fd_(std::move(fd)), ssl_(std::move(ssl)) {}

NetStream::~NetStream() = default;

IoStatus NetStream::ClosedStatus(const char* op, std::string* err) const {
  *err = std::string(op) + ": use of closed network connection";
  return IoStatus::kClosed;
}

// Called without io_mu_ held. kOk means only that the call is worth another try, not that bytes
// will move.
IoStatus NetStream::Wait(short events, SteadyTime deadline, const char* op, std::string* err) {
  switch (WaitForFd(fd_.get(), events, deadline)) {
    case WaitResult::kReady:
      return IoStatus::kOk;
    case WaitResult::kTimeout:
      // A stream closed during the wait reports that rather than a timeout.
      if (closed()) return ClosedStatus(op, err);
      *err = std::string(op) + ": i/o timeout";
      return IoStatus::kTimeout;
    case WaitResult::kError:
      break;
  }
  *err = std::string(op) + ": poll: " + ErrnoText(errno);
  return IoStatus::kError;
}

// Why a TLS call failed for good; the session is unusable after it.
NetStream::TlsError NetStream::TlsFailure(int ret) {
  // Saved first, because the OpenSSL calls below may change errno. Callers hold io_mu_ and zero
  // errno before their TLS call, so a 0 here means the peer ended the connection without an error.
  const int saved_errno = errno;
  const int code = SSL_get_error(ssl_.get(), ret);
  tls_usable_ = false;
  TlsError e;
  if (code == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
    e.eof = saved_errno == 0;
    e.text = e.eof ? "EOF" : ErrnoText(saved_errno);
  } else if (ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    e.eof = true;
    e.text = "EOF";
  } else {
    e.text = "tls: " + TakeTlsErrorText();
  }
  // Entries left in this thread's error queue would mislead the next SSL_get_error.
  ERR_clear_error();
  return e;
}

bool NetStream::SessionReused() {
  if (!ssl_) return false;
  MutexLock lock(io_mu_);
  return SSL_session_reused(ssl_.get()) == 1;
}

IoStatus NetStream::Handshake(SteadyTime deadline, std::string* err) {
  for (;;) {
    if (closed()) return ClosedStatus("tls: handshake", err);
    short events;
    {
      MutexLock lock(io_mu_);
      ERR_clear_error();
      errno = 0;
      const int ret = SSL_do_handshake(ssl_.get());
      if (ret == 1) {
        tls_usable_ = true;
        return IoStatus::kOk;
      }
      const int code = SSL_get_error(ssl_.get(), ret);
      if (code == SSL_ERROR_WANT_READ) {
        events = POLLIN;
      } else if (code == SSL_ERROR_WANT_WRITE) {
        events = POLLOUT;
      } else {
        const long verify = SSL_get_verify_result(ssl_.get());
        if (verify != X509_V_OK) {
          ERR_clear_error();
          *err = std::string("tls: failed to verify certificate: ") +
                 X509_verify_cert_error_string(verify);
        } else {
          TlsError e = TlsFailure(ret);
          // Keeps the prefix from appearing twice: "tls: X" becomes "tls: handshake: X".
          if (e.text.rfind("tls: ", 0) == 0) e.text.erase(0, 5);
          *err = "tls: handshake: " + e.text;
        }
        // Close() shuts the socket down, which can itself fail the handshake; the closed status
        // then replaces the error text.
        return closed() ? ClosedStatus("tls: handshake", err) : IoStatus::kError;
      }
    }
    const IoStatus waited = Wait(events, deadline, "tls: handshake", err);
    if (waited != IoStatus::kOk) return waited;
  }
}

// Returns after the first successful read, which may give fewer than `len` bytes. `len` must not
// be 0, as recv would return 0 and that counts as EOF. Bytes already waiting are returned even
// past the deadline, which only Wait consults.
IoStatus NetStream::Read(void* buf, size_t len, SteadyTime deadline, size_t* got,
                         std::string* err) {
  *got = 0;
  for (;;) {
    if (closed()) return ClosedStatus("read", err);
    short events = POLLIN;
    if (!ssl_) {
      const ssize_t n = ::recv(fd_.get(), buf, len, 0);
      if (n > 0) {
        *got = static_cast<size_t>(n);
        return IoStatus::kOk;
      }
      // After a local Close() recv can also return 0, which would otherwise pass for the peer's
      // EOF.
      if (closed()) return ClosedStatus("read", err);
      if (n == 0) {
        *err = "EOF";
        return IoStatus::kEof;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        *err = "read: " + ErrnoText(errno);
        return IoStatus::kError;
      }
    } else {
      MutexLock lock(io_mu_);
      // Close() marks the stream before it takes the lock, so no session call
      // follows its close alert.
      if (closed()) return ClosedStatus("read", err);
      if (!tls_usable_) {
        *err = "read: tls: session unusable";
        return IoStatus::kError;
      }
      ERR_clear_error();
      errno = 0;
      // The cap keeps the int positive: a `len` of 3000000000 is read as at most 2147483647.
      const int n = SSL_read(ssl_.get(), buf, static_cast<int>(std::min(len, kMaxTlsChunk)));
      if (n > 0) {
        *got = static_cast<size_t>(n);
        return IoStatus::kOk;
      }
      const int code = SSL_get_error(ssl_.get(), n);
      if (code == SSL_ERROR_WANT_WRITE) {
        events = POLLOUT;
      } else if (code == SSL_ERROR_ZERO_RETURN) {
        *err = "EOF";
        // The session stays usable after the peer's close alert, so Close() can still send its
        // own.
        return IoStatus::kEof;
      } else if (code != SSL_ERROR_WANT_READ) {
        const TlsError e = TlsFailure(n);
        *err = e.eof ? e.text : "read: " + e.text;
        return e.eof ? IoStatus::kEof : IoStatus::kError;
      }
    }
    const IoStatus waited = Wait(events, deadline, "read", err);
    if (waited != IoStatus::kOk) return waited;
  }
}

// Needs one writer at a time, since the lock is dropped between partial writes. After a failure
// part of the data may already be sent, and the count is not reported.
IoStatus NetStream::WriteAll(const void* data, size_t len, SteadyTime deadline, std::string* err) {
  const char* p = static_cast<const char*>(data);
  size_t done = 0;
  do {
    if (closed()) return ClosedStatus("write", err);
    // Checked every round, because a socket that keeps accepting bytes never reaches Wait.
    if (std::chrono::steady_clock::now() >= deadline) {
      *err = "write: i/o timeout";
      return IoStatus::kTimeout;
    }
    short events = POLLOUT;
    if (!ssl_) {
      if (len == 0) return IoStatus::kOk;
      const ssize_t n = ::send(fd_.get(), p + done, len - done, MSG_NOSIGNAL);
      if (n >= 0) {
        done += static_cast<size_t>(n);
        // Jumps to the loop condition: with `len` 10 and 6 bytes sent, the next round sends 4 from
        // p + 6.
        continue;
      }
      if (closed()) return ClosedStatus("write", err);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        *err = "write: " + ErrnoText(errno);
        return IoStatus::kError;
      }
    } else {
      MutexLock lock(io_mu_);
      if (closed()) return ClosedStatus("write", err);
      if (!tls_usable_) {
        *err = "write: tls: session unusable";
        return IoStatus::kError;
      }
      // Placed after the checks, so an empty write still reports a closed or unusable stream.
      if (len == 0) return IoStatus::kOk;
      ERR_clear_error();
      errno = 0;
      // After a want-write the same bytes go in again, as OpenSSL requires.
      const int n =
          SSL_write(ssl_.get(), p + done, static_cast<int>(std::min(len - done, kMaxTlsChunk)));
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      const int code = SSL_get_error(ssl_.get(), n);
      if (code == SSL_ERROR_WANT_READ) {
        events = POLLIN;
      } else if (code != SSL_ERROR_WANT_WRITE) {
        const TlsError e = TlsFailure(n);
        *err = "write: " + (e.eof ? std::string("broken pipe") : e.text);
        return IoStatus::kError;
      }
    }
    const IoStatus waited = Wait(events, deadline, "write", err);
    if (waited != IoStatus::kOk) return waited;
  } while (done < len);
  return IoStatus::kOk;
}

void NetStream::Close() {
  // Only the first caller goes on; later calls do nothing.
  if (closed_.exchange(true)) return;
  if (ssl_) {
    MutexLock lock(io_mu_);
    // OpenSSL forbids SSL_shutdown after a fatal error, and TlsFailure clears this flag on one.
    // The socket shutdown that follows wakes threads blocked in poll, while the descriptor stays
    // open so its number cannot be reused under them.
    if (tls_usable_) {
      // One non-blocking attempt: the alert goes out if the socket has room.
      ERR_clear_error();
      (void)SSL_shutdown(ssl_.get());
      ERR_clear_error();
      tls_usable_ = false;
    }
  }
  ::shutdown(fd_.get(), SHUT_RDWR);
}

}  // namespace orvel
