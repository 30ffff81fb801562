// The client side of a WebSocket connection (RFC 6455) over TCP or TLS, as
// the report channel uses it: text messages out, every incoming message read
// and thrown away, control frames answered on the way.
//
// Threads: one thread may read (ReadMessage) while another writes
// (SetWriteDeadline, WriteText) and any thread closes the transport
// (CloseTransport). Each frame goes out whole: the reader's control replies
// fall between frames, never inside one. The connection owns its socket and
// TLS session and is held by std::shared_ptr; the socket is closed when the
// last holder lets go.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/net_stream.h"
#include "net/peer_failure.h"
#include "net/websocket_protocol.h"
#include "net/ws_dial.h"
#include "net/ws_endpoint.h"
#include "platform/mutex.h"
#include "platform/random_pool.h"

namespace orvel {

// Deadline of a control frame written in reply (a pong, the answer to a
// close), from the moment of the reply: a reply stuck behind a sample write
// is dropped rather than held.
inline constexpr std::chrono::seconds kControlReplyTime{1};

class WebSocketConn {
  struct PrivateTag {};

 public:
  // Opens a connection. On failure returns nullptr with a short reason in
  // *err that never quotes the request target, and its kind in *failure
  // when that is given.
  static std::shared_ptr<WebSocketConn> Dial(const WsEndpoint& endpoint,
                                             const WsDialOptions& options, std::string* err,
                                             PeerFailure* failure = nullptr);

  WebSocketConn(PrivateTag, UniqueFd fd, SslPtr ssl, std::shared_ptr<TlsSessionCache> sessions);
  WebSocketConn(const WebSocketConn&) = delete;
  WebSocketConn& operator=(const WebSocketConn&) = delete;
  ~WebSocketConn();

  // Every frame written from now on must be handed to the transport by
  // `deadline`. Until the first call there is none.
  void SetWriteDeadline(SteadyTime deadline);

  // Sends one text message in frames of at most 4096 payload bytes, each with
  // its own random mask; an empty payload is one empty frame. After a failed
  // write every later write fails at once with the same error.
  bool WriteText(std::string_view payload, std::string* err);

  // Reads one whole message of any type and discards it without holding it,
  // whatever its size. Pings are answered, pongs ignored; a close is answered
  // with the same code and then reported as an error naming code and reason;
  // a protocol violation is answered with close 1002 and reported. Once a
  // read has failed, every later read fails with the same error.
  bool ReadMessage(std::string* err);

  // Whether the TLS handshake resumed an earlier session.
  bool TlsSessionReused() const { return tls_session_reused_; }

  // Ends the connection at once from any thread, without a close frame: a TLS
  // close alert when there is room for it, then the socket is shut down. A
  // read or write blocked on another thread fails promptly. Never waits for
  // a writer.
  void CloseTransport();

 private:
  enum class ReplyResult { kSent, kDropped, kFailed };

  // A lock whose wait can be bounded, built on a condition variable that
  // thread checkers understand.
  class CAPABILITY("mutex") TimedLock {
   public:
    void lock() ACQUIRE();
    bool try_lock_until(SteadyTime deadline) TRY_ACQUIRE(true);
    void unlock() RELEASE();

   private:
    Mutex mu_;
    CondVar cv_;
    bool held_ GUARDED_BY(mu_) = false;
  };
  class SCOPED_CAPABILITY FrameLock {
   public:
    explicit FrameLock(TimedLock& lock) ACQUIRE(lock) : lock_(lock) { lock_.lock(); }
    ~FrameLock() RELEASE() { lock_.unlock(); }
    FrameLock(const FrameLock&) = delete;
    FrameLock& operator=(const FrameLock&) = delete;

   private:
    TimedLock& lock_;
  };

  // While dialling, before the connection is shared: the TLS handshake when
  // the stream carries TLS, then the upgrade request and the server's answer.
  bool Handshake(const WsEndpoint& endpoint, const WsDialOptions& options, std::string* err,
                 PeerFailure* failure);
  bool TlsHandshake(SteadyTime deadline, std::string* err, PeerFailure* failure);
  // Reads through the end of the answer's header into *answer; *header_end
  // is its length, the empty line included.
  bool ReadUpgradeAnswer(SteadyTime deadline, std::string* answer, size_t* header_end,
                         std::string* err, PeerFailure* failure);

  // Reader side.
  bool FillReadBuffer(bool frame_started, std::string* err);
  bool ReadExact(uint8_t* out, size_t len, bool frame_started, std::string* err);
  bool Discard(uint64_t len, std::string* err);
  bool ReadMessageInner(std::string* err);
  // Reads until a whole frame header is buffered, then consumes it.
  bool ReadFrameHeader(ws::FrameHeader* header, std::string* err);
  bool ProtocolError(std::string_view reason, std::string* err);
  ReplyResult WriteControl(uint8_t opcode, std::string_view payload, std::string* err)
      EXCLUDES(frame_mu_);
  ReplyResult WriteControlLocked(uint8_t opcode, std::string_view payload, SteadyTime deadline,
                                 std::string* err) REQUIRES(frame_mu_);

  // Writer side.
  bool WriteFrameLocked(bool fin, uint8_t opcode, std::string_view payload, SteadyTime deadline,
                        IoStatus* status, std::string* err) REQUIRES(frame_mu_);

  // Outlives the TLS session below, which may hand it new sessions.
  const std::shared_ptr<TlsSessionCache> tls_sessions_;
  NetStream stream_;
  bool tls_session_reused_ = false;  // set while dialling, before the connection is shared

  // Reader thread only: bytes received but not yet parsed live in
  // read_buf_[read_pos_, read_end_).
  std::vector<uint8_t> read_buf_;
  size_t read_pos_ = 0;
  size_t read_end_ = 0;
  std::string read_err_;

  // Keeps frames whole between the writer and the reader's control replies.
  // Taken after the caller's own lock (the channel's, across a sample
  // write); the stream's lock is taken inside it, never the other way.
  TimedLock frame_mu_;
  std::string write_err_ GUARDED_BY(frame_mu_);
  std::vector<uint8_t> frame_buf_ GUARDED_BY(frame_mu_);
  RandomPool masks_ GUARDED_BY(frame_mu_);
  std::atomic<SteadyTime::rep> write_deadline_{kNoDeadline.time_since_epoch().count()};
};

}  // namespace orvel
