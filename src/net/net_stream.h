// A connected TCP socket, optionally carrying TLS, that one reader thread and
// one writer thread use at the same time while any third thread may close it.
// The socket is non-blocking: threads wait in poll() outside any lock and
// enter the TLS session only under a short lock, as OpenSSL allows one thread
// in a session at a time. Owns the socket and the session; the descriptor is
// closed only on destruction, so it is never reused under a running call.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>

#include "net/tcp_socket.h"
#include "net/tls.h"
#include "platform/mutex.h"

namespace orvel {

enum class IoStatus {
  kOk,
  kEof,      // the peer ended the stream
  kTimeout,  // the deadline passed
  kClosed,   // Close() was called on this side
  kError,
};

class NetStream {
 public:
  // `ssl`, when given, must already be bound to `fd` (AttachSocket).
  explicit NetStream(UniqueFd fd, SslPtr ssl = nullptr);
  NetStream(const NetStream&) = delete;
  NetStream& operator=(const NetStream&) = delete;
  ~NetStream();

  bool tls() const { return ssl_ != nullptr; }
  int fd() const { return fd_.get(); }

  // Runs the TLS handshake in the session's role; before any Read or Write.
  IoStatus Handshake(SteadyTime deadline, std::string* err);

  // After the handshake: whether it resumed an earlier TLS session.
  bool SessionReused() EXCLUDES(io_mu_);
  // After the handshake, or its failure: how the peer's certificate was
  // judged (X509_V_OK, or OpenSSL's X509_V_ERR_* code); X509_V_OK without TLS.
  long PeerVerifyResult() EXCLUDES(io_mu_);

  // Reads 1 to `len` bytes into `buf`, waiting until `deadline` for them.
  // Every status but kOk comes with its text in *err ("EOF", "read: i/o
  // timeout", "read: connection reset by peer", ...).
  IoStatus Read(void* buf, size_t len, SteadyTime deadline, size_t* got, std::string* err);

  // Hands all of `data` to the kernel by `deadline` ("write: i/o timeout"
  // otherwise). A deadline that has already passed fails before writing.
  // After a failure the stream is in an unknown state and must not be written
  // again.
  IoStatus WriteAll(const void* data, size_t len, SteadyTime deadline, std::string* err);

  // Ends the connection for every user at once: a TLS close alert when there
  // is room for it (never waits), then shutdown of both directions. Calls
  // blocked in Read or WriteAll return kClosed promptly. Idempotent.
  void Close();

  bool closed() const { return closed_.load(); }

 private:
  // What one non-blocking attempt came to: the end of the operation, or what
  // to wait for before the next attempt.
  struct Step;
  // The loop every operation shares: closed check, `step`, wait for what it
  // asked for until `deadline`; with `fail_when_late` the deadline also ends
  // the operation before any step, even one that would not have waited.
  template <typename StepFn>
  IoStatus RunSteps(const char* op, SteadyTime deadline, bool fail_when_late, std::string* err,
                    StepFn step);
  Step PlainRead(void* buf, size_t len, size_t* got, std::string* err);
  Step TlsRead(void* buf, size_t len, size_t* got, std::string* err) EXCLUDES(io_mu_);
  Step PlainWrite(const char* data, size_t len, size_t* done, std::string* err);
  Step TlsWrite(const char* data, size_t len, size_t* done, std::string* err) EXCLUDES(io_mu_);
  Step TlsHandshake(std::string* err) EXCLUDES(io_mu_);

  // Waits outside the lock for what the last call asked for.
  IoStatus Wait(short events, SteadyTime deadline, const char* op, std::string* err);
  IoStatus ClosedStatus(const char* op, std::string* err) const;
  // Runs one call into the session with nothing left over from earlier ones.
  template <typename Call>
  int CallTls(Call call) REQUIRES(io_mu_);
  // The end of a read or write that the session cannot take now, if so.
  std::optional<Step> TlsRefusal(const char* op, std::string* err) REQUIRES(io_mu_);
  struct TlsError {
    bool eof = false;
    std::string text;
  };
  TlsError TlsFailure(int ret) REQUIRES(io_mu_);

  const UniqueFd fd_;
  const SslPtr ssl_;
  std::atomic<bool> closed_{false};

  // Held only around single non-blocking TLS calls: taken after the
  // WebSocket's frame lock by a writer, alone by the reader; the TLS session
  // cache's leaf lock may be taken inside it (OpenSSL's callback).
  Mutex io_mu_;
  bool tls_usable_ GUARDED_BY(io_mu_) = false;  // handshake done, no fatal error since
};

}  // namespace orvel
