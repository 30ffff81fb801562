#include "net/net_stream.h"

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

IoStatus NetStream::Wait(short events, SteadyTime deadline, const char* op, std::string* err) {
  switch (WaitForFd(fd_.get(), events, deadline)) {
    case WaitResult::kReady:
      return IoStatus::kOk;
    case WaitResult::kTimeout:
      if (closed()) return ClosedStatus(op, err);
      *err = std::string(op) + ": i/o timeout";
      return IoStatus::kTimeout;
    case WaitResult::kError:
      break;
  }
  *err = std::string(op) + ": poll: " + ErrnoText(errno);
  return IoStatus::kError;
}

struct NetStream::Step {
  static Step Finish(IoStatus status) { return {true, status, 0}; }
  static Step WaitFor(short events) { return {false, IoStatus::kOk, events}; }
  static Step Again() { return {false, IoStatus::kOk, 0}; }

  // What a plain socket call that failed with errno leaves to do.
  static Step AfterSocketError(short events, const char* op, std::string* err) {
    if (errno == EINTR) return Again();
    if (errno == EAGAIN || errno == EWOULDBLOCK) return WaitFor(events);
    *err = std::string(op) + ": " + ErrnoText(errno);
    return Finish(IoStatus::kError);
  }

  bool done;
  IoStatus status;
  short wait_for;  // none: try again at once
};

namespace {

// The readiness a TLS call is waiting for, 0 when it failed for good.
short TlsWants(int code) {
  if (code == SSL_ERROR_WANT_READ) return POLLIN;
  if (code == SSL_ERROR_WANT_WRITE) return POLLOUT;
  return 0;
}

}  // namespace

template <typename StepFn>
IoStatus NetStream::RunSteps(const char* op, SteadyTime deadline, bool fail_when_late,
                             std::string* err, StepFn step) {
  for (;;) {
    if (closed()) return ClosedStatus(op, err);
    if (fail_when_late && SteadyClock::now() >= deadline) {
      *err = std::string(op) + ": i/o timeout";
      return IoStatus::kTimeout;
    }
    const Step s = step();
    if (s.done) return s.status;
    if (s.wait_for == 0) continue;
    const IoStatus waited = Wait(s.wait_for, deadline, op, err);
    if (waited != IoStatus::kOk) return waited;
  }
}

template <typename Call>
int NetStream::CallTls(Call call) {
  // SSL_get_error reads this thread's error queue, and tells an end of
  // stream from a failed system call by errno being 0 (the socket BIO clears
  // it at the end of stream, and successful calls leave it alone). Whatever
  // an earlier call left in either, here or in libcurl on the same thread,
  // would otherwise be taken for this call's failure.
  ERR_clear_error();
  errno = 0;
  return call();
}

std::optional<NetStream::Step> NetStream::TlsRefusal(const char* op, std::string* err) {
  // Close() marks the stream before it takes the lock, so no session call
  // follows its close alert.
  if (closed()) return Step::Finish(ClosedStatus(op, err));
  if (!tls_usable_) {
    *err = std::string(op) + ": tls: session unusable";
    return Step::Finish(IoStatus::kError);
  }
  return std::nullopt;
}

// Why a TLS call failed for good; the session is unusable after it.
NetStream::TlsError NetStream::TlsFailure(int ret) {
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
  ERR_clear_error();
  return e;
}

long NetStream::PeerVerifyResult() {
  if (!ssl_) return X509_V_OK;
  MutexLock lock(io_mu_);
  return SSL_get_verify_result(ssl_.get());
}

bool NetStream::SessionReused() {
  if (!ssl_) return false;
  MutexLock lock(io_mu_);
  return SSL_session_reused(ssl_.get()) == 1;
}

NetStream::Step NetStream::TlsHandshake(std::string* err) {
  MutexLock lock(io_mu_);
  const int ret = CallTls([&] { return SSL_do_handshake(ssl_.get()); });
  if (ret == 1) {
    tls_usable_ = true;
    return Step::Finish(IoStatus::kOk);
  }
  if (const short events = TlsWants(SSL_get_error(ssl_.get(), ret))) return Step::WaitFor(events);
  const long verify = SSL_get_verify_result(ssl_.get());
  if (verify != X509_V_OK) {
    ERR_clear_error();
    // The chain is kept even when the check failed; the leaf comes first.
    const STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl_.get());
    const X509* leaf =
        chain != nullptr && sk_X509_num(chain) > 0 ? sk_X509_value(chain, 0) : nullptr;
    const bool names_only_in_subject =
        (verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH) &&
        leaf != nullptr && !HasSubjectAltName(leaf);
    *err = std::string("tls: failed to verify certificate: ") +
           (names_only_in_subject ? kNoSubjectAltNameText : X509_verify_cert_error_string(verify));
  } else {
    TlsError e = TlsFailure(ret);
    if (e.text.rfind("tls: ", 0) == 0) e.text.erase(0, 5);
    *err = "tls: handshake: " + e.text;
  }
  return Step::Finish(closed() ? ClosedStatus("tls: handshake", err) : IoStatus::kError);
}

IoStatus NetStream::Handshake(SteadyTime deadline, std::string* err) {
  return RunSteps("tls: handshake", deadline, false, err, [&] { return TlsHandshake(err); });
}

NetStream::Step NetStream::PlainRead(void* buf, size_t len, size_t* got, std::string* err) {
  const ssize_t n = ::recv(fd_.get(), buf, len, 0);
  if (n > 0) {
    *got = static_cast<size_t>(n);
    return Step::Finish(IoStatus::kOk);
  }
  if (closed()) return Step::Finish(ClosedStatus("read", err));
  if (n == 0) {
    *err = "EOF";
    return Step::Finish(IoStatus::kEof);
  }
  return Step::AfterSocketError(POLLIN, "read", err);
}

NetStream::Step NetStream::TlsRead(void* buf, size_t len, size_t* got, std::string* err) {
  MutexLock lock(io_mu_);
  if (const std::optional<Step> refused = TlsRefusal("read", err)) return *refused;
  const int n = CallTls(
      [&] { return SSL_read(ssl_.get(), buf, static_cast<int>(std::min(len, kMaxTlsChunk))); });
  if (n > 0) {
    *got = static_cast<size_t>(n);
    return Step::Finish(IoStatus::kOk);
  }
  const int code = SSL_get_error(ssl_.get(), n);
  if (code == SSL_ERROR_ZERO_RETURN) {
    *err = "EOF";
    return Step::Finish(IoStatus::kEof);
  }
  if (const short events = TlsWants(code)) return Step::WaitFor(events);
  const TlsError e = TlsFailure(n);
  *err = e.eof ? e.text : "read: " + e.text;
  return Step::Finish(e.eof ? IoStatus::kEof : IoStatus::kError);
}

IoStatus NetStream::Read(void* buf, size_t len, SteadyTime deadline, size_t* got,
                         std::string* err) {
  *got = 0;
  return RunSteps("read", deadline, false, err, [&] {
    return ssl_ ? TlsRead(buf, len, got, err) : PlainRead(buf, len, got, err);
  });
}

NetStream::Step NetStream::PlainWrite(const char* data, size_t len, size_t* done,
                                      std::string* err) {
  if (*done == len) return Step::Finish(IoStatus::kOk);
  const ssize_t n = ::send(fd_.get(), data + *done, len - *done, MSG_NOSIGNAL);
  if (n >= 0) {
    *done += static_cast<size_t>(n);
    return *done == len ? Step::Finish(IoStatus::kOk) : Step::Again();
  }
  if (closed()) return Step::Finish(ClosedStatus("write", err));
  return Step::AfterSocketError(POLLOUT, "write", err);
}

NetStream::Step NetStream::TlsWrite(const char* data, size_t len, size_t* done, std::string* err) {
  MutexLock lock(io_mu_);
  if (const std::optional<Step> refused = TlsRefusal("write", err)) return *refused;
  if (*done == len) return Step::Finish(IoStatus::kOk);
  // After a want-write the same bytes go in again, as OpenSSL requires.
  const int n = CallTls([&] {
    return SSL_write(ssl_.get(), data + *done,
                     static_cast<int>(std::min(len - *done, kMaxTlsChunk)));
  });
  if (n > 0) {
    *done += static_cast<size_t>(n);
    return *done == len ? Step::Finish(IoStatus::kOk) : Step::Again();
  }
  if (const short events = TlsWants(SSL_get_error(ssl_.get(), n))) return Step::WaitFor(events);
  const TlsError e = TlsFailure(n);
  *err = "write: " + (e.eof ? std::string("broken pipe") : e.text);
  return Step::Finish(IoStatus::kError);
}

IoStatus NetStream::WriteAll(const void* data, size_t len, SteadyTime deadline, std::string* err) {
  const char* bytes = static_cast<const char*>(data);
  size_t done = 0;
  return RunSteps("write", deadline, true, err, [&] {
    return ssl_ ? TlsWrite(bytes, len, &done, err) : PlainWrite(bytes, len, &done, err);
  });
}

void NetStream::Close() {
  if (closed_.exchange(true)) return;
  if (ssl_) {
    MutexLock lock(io_mu_);
    if (tls_usable_) {
      // One non-blocking attempt: the alert goes out if the socket has room.
      // Its outcome does not matter, so nothing of it stays queued either.
      (void)CallTls([&] { return SSL_shutdown(ssl_.get()); });
      ERR_clear_error();
      tls_usable_ = false;
    }
  }
  ::shutdown(fd_.get(), SHUT_RDWR);
}

}  // namespace orvel
