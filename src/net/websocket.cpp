/*
 * Runs the client side of a WebSocket connection: it dials, upgrades over HTTP, sends text
 * messages and reads the server's frames. Dial goes through lookup, connect, optional TLS and
 * upgrade in turn, and hands out a connection only when all have succeeded. Writers and the
 * reader's control replies share one frame lock, so frames do not mix on the wire. Incoming bytes
 * pass through one read buffer; data payloads are discarded, while pings and closes are answered
 * from inside ReadMessage. The first read error and the first write error are each kept and
 * returned by later calls.
 */
#include "net/websocket.h"

#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cstring>

#include "net/name_lookup.h"
#include "net/websocket_protocol.h"

namespace orvel {
namespace {

// Largest payload of one frame we send, as the server expects samples framed;
// it also bounds how long a control reply waits behind one frame.
constexpr size_t kMaxFramePayload = 4096;
// What we read at once; also the most a discarded message ever occupies.
constexpr size_t kReadBufferBytes = 32 * 1024;
// A response header larger than this is not an upgrade answer.
constexpr size_t kMaxResponseHeader = 64 * 1024;

// When a step that may take `limit` and begins now must end.
SteadyTime StepDeadline(std::chrono::milliseconds limit) {
  // A limit of zero or less means no bound, not a deadline that has already passed.
  return limit.count() > 0 ? SteadyClock::now() + limit : kNoDeadline;
}

}  // namespace

// Sharing ownership of the cache keeps it alive as long as the connection, since the TLS session
// holds a bare pointer into it.
WebSocketConn::WebSocketConn(PrivateTag, UniqueFd fd, SslPtr ssl,
                             std::shared_ptr<TlsSessionCache> sessions)
    : tls_sessions_(std::move(sessions)),
      stream_(std::move(fd), std::move(ssl)),
      read_buf_(kReadBufferBytes) {}

WebSocketConn::~WebSocketConn() = default;

std::shared_ptr<WebSocketConn> WebSocketConn::Dial(const WsEndpoint& endpoint,
                                                   const WsDialOptions& options, std::string* err,
                                                   PeerFailure* failure) {
  PeerFailure ignored;
  // Lets the steps below fill in the failure without testing for null.
  if (failure == nullptr) failure = &ignored;
  *failure = PeerFailure();
  const std::shared_ptr<NameLookups> lookups =
      options.lookups ? options.lookups : std::make_shared<NameLookups>();
  std::vector<SocketAddress> addresses;
  // The time for each step is counted from when that step begins, so a slow lookup does not eat
  // into the time for connecting.
  if (!lookups->Resolve(endpoint.host, endpoint.port, StepDeadline(options.bounds.lookup),
                        &addresses, err)) {
    failure->kind = PeerFailureKind::kUnreachable;
    return nullptr;
  }
  UniqueFd fd;
  if (!ConnectTcp(addresses, endpoint.host, endpoint.port, StepDeadline(options.bounds.connect),
                  &fd, err)) {
    failure->kind = PeerFailureKind::kUnreachable;
    return nullptr;
  }
  // Set before the first byte is sent, so that it covers the TLS and upgrade exchanges too. Once
  // the connection is open, the limit for normal use replaces it below.
  SetUnacknowledgedLimit(fd.get(), options.bounds.attempt_unacked);
  SslPtr ssl;
  if (endpoint.tls) {
    // A session checked with other settings must not be resumed.
    const TlsResumption resumption{options.tls_sessions.get(),
                                   (options.insecure ? "insecure " : "") + endpoint.host + " " +
                                       std::to_string(endpoint.port)};
    ssl = NewTlsClient(fd.get(), endpoint.host, {options.insecure, options.ca_file}, err,
                       &resumption);
    if (!ssl) {
      failure->kind = PeerFailureKind::kProtocol;
      return nullptr;
    }
  }
  // The session is bound to the descriptor's number, which moving the UniqueFd does not change.
  // From here the connection owns both, and a failed handshake closes the socket when `conn` goes
  // out of scope.
  auto conn = std::make_shared<WebSocketConn>(PrivateTag{}, std::move(fd), std::move(ssl),
                                              options.tls_sessions);
  if (!conn->Handshake(endpoint, options, err, failure)) return nullptr;
  SetUnacknowledgedLimit(conn->stream_.fd(), options.bounds.open_unacked);
  return conn;
}

bool WebSocketConn::Handshake(const WsEndpoint& endpoint, const WsDialOptions& options,
                              std::string* err, PeerFailure* failure) {
  if (stream_.tls() && !TlsHandshake(StepDeadline(options.bounds.tls), err, failure)) return false;
  // Taken after TLS, so the upgrade gets its full time. This one deadline covers both sending the
  // request and reading the answer.
  const SteadyTime deadline = StepDeadline(options.bounds.upgrade);

  const std::string key = ws::NewHandshakeKey();
  if (key.empty()) {
    *err = "websocket: no random source for the handshake key";
    failure->kind = PeerFailureKind::kProtocol;
    return false;
  }
  const std::string request =
      ws::BuildUpgradeRequest(endpoint, options.user_agent, options.origin, key);
  std::string io_err;
  if (const IoStatus status = stream_.WriteAll(request.data(), request.size(), deadline, &io_err);
      status != IoStatus::kOk) {
    *err = "websocket: handshake: " + io_err;
    failure->kind = PeerFailureKind::kNoAnswer;
    return false;
  }

  std::string answer;
  size_t header_end = 0;
  if (!ReadUpgradeAnswer(deadline, &answer, &header_end, err, failure)) return false;
  const std::string_view header = std::string_view(answer).substr(0, header_end);
  if (!ws::CheckUpgradeResponse(header, key, err)) {
    // A real status other than 101, such as 403, is reported as kStatus. A 101 whose headers fail
    // the check, or an answer with no status (0), is a protocol failure.
    const int status = ws::ResponseStatus(header);
    failure->kind =
        status != 0 && status != 101 ? PeerFailureKind::kStatus : PeerFailureKind::kProtocol;
    failure->http_status = status;
    return false;
  }
  // Bytes after the header (frames the server sent straight away) stay for
  // the first ReadMessage.
  const size_t extra = answer.size() - header_end;
  if (extra > read_buf_.size()) read_buf_.resize(extra);
  std::memcpy(read_buf_.data(), answer.data() + header_end, extra);
  read_pos_ = 0;
  read_end_ = extra;
  return true;
}

bool WebSocketConn::TlsHandshake(SteadyTime deadline, std::string* err, PeerFailure* failure) {
  const IoStatus status = stream_.Handshake(deadline, err);
  if (status != IoStatus::kOk) {
    // A handshake cut short by the peer or its alert: it does not speak
    // TLS as we do. Out of time: it did not answer.
    const long verified = stream_.PeerVerifyResult();
    // The certificate's verdict comes first: the handshake's own status would show a refused
    // certificate as a mere protocol failure.
    failure->kind = verified != X509_V_OK          ? PeerFailureKind::kCertificate
                    : status == IoStatus::kTimeout ? PeerFailureKind::kNoAnswer
                                                   : PeerFailureKind::kProtocol;
    failure->certificate_dates = IsCertificateDateError(verified);
    return false;
  }
  tls_session_reused_ = stream_.SessionReused();
  return true;
}

bool WebSocketConn::ReadUpgradeAnswer(SteadyTime deadline, std::string* answer, size_t* header_end,
                                      std::string* err, PeerFailure* failure) {
  size_t end = std::string::npos;
  std::string io_err;
  while (end == std::string::npos) {
    // Checked before each read, so the answer may pass the limit by up to one chunk, but a server
    // that sends no blank line cannot make it grow further.
    if (answer->size() >= kMaxResponseHeader) {
      *err = "websocket: bad handshake (response header too large)";
      failure->kind = PeerFailureKind::kProtocol;
      return false;
    }
    char chunk[4096];
    size_t got = 0;
    if (const IoStatus status = stream_.Read(chunk, sizeof chunk, deadline, &got, &io_err);
        status != IoStatus::kOk) {
      *err = "websocket: handshake: " + io_err;
      failure->kind = PeerFailureKind::kNoAnswer;
      return false;
    }
    // Steps back 3 bytes because the blank line may be split between reads. With 10 bytes ending
    // in "\r\n\r" and a chunk that starts with "\n", the search from 7 finds it at 7, and the
    // header ends at 11.
    const size_t search_from = answer->size() < 3 ? 0 : answer->size() - 3;
    answer->append(chunk, got);
    end = answer->find("\r\n\r\n", search_from);
  }
  *header_end = end + 4;
  return true;
}

// The analysis cannot follow a lock made of a flag; these three are the
// lock's own definition.
void WebSocketConn::TimedLock::lock() NO_THREAD_SAFETY_ANALYSIS {
  (void)try_lock_until(kNoDeadline);
}

// `held_` is the lock itself; `mu_` guards only the flag and is free while a frame is being
// written. That is what lets a waiter give up at its deadline. False means the lock was not taken
// and must not be unlocked.
bool WebSocketConn::TimedLock::try_lock_until(SteadyTime deadline) NO_THREAD_SAFETY_ANALYSIS {
  MutexLock lock(mu_);
  const auto free = [this]() REQUIRES(mu_) { return !held_; };
  if (deadline == kNoDeadline) {
    cv_.Wait(mu_, free);
  } else if (!cv_.WaitUntil(mu_, deadline, free)) {
    return false;
  }
  held_ = true;
  return true;
}

void WebSocketConn::TimedLock::unlock() NO_THREAD_SAFETY_ANALYSIS {
  {
    MutexLock lock(mu_);
    held_ = false;
  }
  cv_.NotifyAll();  // a waiter that just timed out must not swallow the wake-up
}

void WebSocketConn::SetWriteDeadline(SteadyTime deadline) {
  // Kept as a bare tick count so that it can be atomic. WriteText reads it once at its start, so a
  // change applies from the next message and not to one under way.
  write_deadline_.store(deadline.time_since_epoch().count());
}

// The caller holds `frame_mu_`, as the mask source and the frame buffer are shared by all writers.
// The payload is copied because masking changes it in place, and because header and payload then
// go out in a single write.
bool WebSocketConn::WriteFrameLocked(bool fin, uint8_t opcode, std::string_view payload,
                                     SteadyTime deadline, IoStatus* status, std::string* err) {
  uint8_t mask[4];
  if (!masks_.Take(mask, sizeof mask)) {
    *status = IoStatus::kError;
    *err = "write: no random source for the frame mask";
    return false;
  }
  // Sized for the longest header; the real one may be shorter, so the payload is placed right
  // after it and only the bytes in use are sent.
  frame_buf_.resize(ws::kMaxHeaderBytes + payload.size());
  const size_t header = ws::EncodeFrameHeader(fin, opcode, payload.size(), mask, frame_buf_.data());
  std::memcpy(frame_buf_.data() + header, payload.data(), payload.size());
  ws::ApplyMask(frame_buf_.data() + header, payload.size(), mask);
  *status = stream_.WriteAll(frame_buf_.data(), header + payload.size(), deadline, err);
  return *status == IoStatus::kOk;
}

// Splits the message into frames: 10000 bytes go out as a text frame of 4096, a continuation of
// 4096 and a final continuation of 1808. An empty payload still sends one empty final frame, hence
// the do-while. The lock is released between frames so that a pong can slip in. It does not keep
// two messages apart, so only one thread may call this at a time.
bool WebSocketConn::WriteText(std::string_view payload, std::string* err) {
  const SteadyTime deadline{SteadyTime::duration(write_deadline_.load())};
  size_t offset = 0;
  do {
    const size_t n = std::min(kMaxFramePayload, payload.size() - offset);
    const bool fin = offset + n == payload.size();
    const uint8_t opcode = offset == 0 ? ws::kText : ws::kContinuation;
    FrameLock lock(frame_mu_);
    // A failed write may have left half a frame on the wire, and the server would read more bytes
    // as the rest of it. So the first error blocks all later frames.
    if (!write_err_.empty()) {
      *err = write_err_;
      return false;
    }
    IoStatus status;
    if (!WriteFrameLocked(fin, opcode, payload.substr(offset, n), deadline, &status, err)) {
      write_err_ = *err;
      return false;
    }
    offset += n;
  } while (offset < payload.size());
  return true;
}

WebSocketConn::ReplyResult WebSocketConn::WriteControl(uint8_t opcode, std::string_view payload,
                                                       std::string* err) {
  // One deadline covers both the wait for the lock and the write, so the reading thread is not
  // held up for longer by a slow sample write.
  const SteadyTime deadline = SteadyClock::now() + kControlReplyTime;
  // A sample write holds the connection: the reply is dropped.
  if (!frame_mu_.try_lock_until(deadline)) return ReplyResult::kDropped;
  const ReplyResult result = WriteControlLocked(opcode, payload, deadline, err);
  frame_mu_.unlock();
  return result;
}

WebSocketConn::ReplyResult WebSocketConn::WriteControlLocked(uint8_t opcode,
                                                             std::string_view payload,
                                                             SteadyTime deadline,
                                                             std::string* err) {
  if (!write_err_.empty()) {
    *err = write_err_;
    return ReplyResult::kFailed;
  }
  IoStatus status;
  if (WriteFrameLocked(true, opcode, payload, deadline, &status, err)) return ReplyResult::kSent;
  // Part of the frame may be out: the stream cannot carry another frame.
  write_err_ = *err;
  // A timeout counts as dropped, which lets the reader go on. But `write_err_` is now set, so the
  // next write or control reply fails with this text.
  return status == IoStatus::kTimeout ? ReplyResult::kDropped : ReplyResult::kFailed;
}

// Sends no close frame and does not take the frame lock, so it also works while a writer is stuck
// in the middle of a frame.
void WebSocketConn::CloseTransport() { stream_.Close(); }

// Makes room, then reads once. Unread bytes, the start of a frame header, move to the front: with
// positions 32760 and 32768, 8 bytes move and 32760 are free. Views into the buffer are invalid
// after this call.
bool WebSocketConn::FillReadBuffer(bool frame_started, std::string* err) {
  if (read_pos_ == read_end_) {
    read_pos_ = read_end_ = 0;
  } else if (read_pos_ > 0) {
    std::memmove(read_buf_.data(), read_buf_.data() + read_pos_, read_end_ - read_pos_);
    read_end_ -= read_pos_;
    read_pos_ = 0;
  }
  size_t got = 0;
  // Waits without a deadline; a silent connection is ended by Close from another thread or by the
  // kernel's limits on the socket.
  const IoStatus status = stream_.Read(read_buf_.data() + read_end_, read_buf_.size() - read_end_,
                                       kNoDeadline, &got, err);
  // An end between frames stays a plain "EOF"; one inside a frame means that data was cut off.
  if (status == IoStatus::kEof && frame_started) *err = "unexpected EOF";
  if (status != IoStatus::kOk) return false;
  read_end_ += got;
  return true;
}

bool WebSocketConn::ReadExact(uint8_t* out, size_t len, bool frame_started, std::string* err) {
  while (len > 0) {
    if (read_pos_ == read_end_ && !FillReadBuffer(frame_started, err)) return false;
    const size_t n = std::min(len, read_end_ - read_pos_);
    std::memcpy(out, read_buf_.data() + read_pos_, n);
    read_pos_ += n;
    out += n;
    len -= n;
    frame_started = true;
  }
  return true;
}

// Uses up the payload through the read buffer, so a frame that announces gigabytes costs no more
// memory than a small one. The minimum is taken in 64 bits before the cast, so a huge length is
// not cut short where size_t is narrower.
bool WebSocketConn::Discard(uint64_t len, std::string* err) {
  while (len > 0) {
    if (read_pos_ == read_end_ && !FillReadBuffer(true, err)) return false;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(len, read_end_ - read_pos_));
    read_pos_ += n;
    len -= n;
  }
  return true;
}

bool WebSocketConn::ProtocolError(std::string_view reason, std::string* err) {
  // Close code 1002 (protocol error) goes high byte first, as 0x03 0xEA. The reason is cut to
  // leave room for these two bytes in a control frame; *err gets it in full.
  std::string payload = {static_cast<char>(1002 >> 8), static_cast<char>(1002 & 0xFF)};
  payload.append(reason.substr(0, ws::kMaxControlPayload - 2));
  std::string ignored;
  (void)WriteControl(ws::kClose, payload, &ignored);
  *err = "websocket: protocol error: ";
  err->append(reason);
  return false;
}

bool WebSocketConn::ReadMessage(std::string* err) {
  // After a failure the position may be in the middle of a frame, where payload bytes would be
  // taken for a header, so reading does not start again.
  if (!read_err_.empty()) {
    *err = read_err_;
    return false;
  }
  if (ReadMessageInner(err)) return true;
  read_err_ = *err;
  return false;
}

bool WebSocketConn::ReadFrameHeader(ws::FrameHeader* h, std::string* err) {
  for (;;) {
    const std::string_view buffered(reinterpret_cast<const char*>(read_buf_.data()) + read_pos_,
                                    read_end_ - read_pos_);
    if (const std::optional<ws::FrameHeader> decoded = ws::DecodeFrameHeader(buffered)) {
      *h = *decoded;
      read_pos_ += h->header_bytes;
      return true;
    }
    // Nothing has been consumed yet, so the partial header stays in the buffer and is decoded
    // again with more bytes behind it. The view is built anew on each pass because filling moves
    // the bytes.
    if (!FillReadBuffer(!buffered.empty(), err)) return false;
  }
}

// Returns true when the last frame of a data message has been read and thrown away. Control frames
// are handled on the way and do not end the call, except for a close.
bool WebSocketConn::ReadMessageInner(std::string* err) {
  bool in_message = false;  // a fragmented data message has begun
  for (;;) {
    ws::FrameHeader h;
    if (!ReadFrameHeader(&h, err)) return false;
    // Must come before the payload is read: `buf` below holds kMaxControlPayload bytes, and the
    // announced length is used for it without another check.
    const std::string fault = ws::FrameFault(h, in_message, ws::Sender::kServer);
    if (!fault.empty()) return ProtocolError(fault, err);
    const uint8_t opcode = h.opcode;
    const bool fin = h.fin;
    const uint64_t len = h.payload_length;
    const bool control = (opcode & 0x08) != 0;

    if (control) {
      uint8_t buf[ws::kMaxControlPayload];
      if (!ReadExact(buf, static_cast<size_t>(len), true, err)) return false;
      const std::string_view payload(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
      if (opcode == ws::kPing) {
        // A pong that was dropped for lack of time is no reason to stop reading; only a failed
        // connection is.
        if (WriteControl(ws::kPong, payload, err) == ReplyResult::kFailed) return false;
      } else if (opcode == ws::kClose) {
        // A close frame carries either nothing or a code of two bytes with an optional reason, so
        // a single byte is half a code. An empty one is valid and gets an empty reply.
        if (payload.size() == 1) return ProtocolError("close frame of 1 byte", err);
        std::optional<uint16_t> code;
        std::string_view reason;
        if (payload.size() >= 2) {
          // The code comes high byte first: 0x03 0xE8 gives 1000, a normal close.
          code = static_cast<uint16_t>((buf[0] << 8) | buf[1]);
          reason = payload.substr(2);
          if (!ws::IsValidCloseCode(*code)) {
            return ProtocolError("invalid close code " + std::to_string(*code), err);
          }
          if (!ws::IsValidUtf8(reason)) return ProtocolError("close reason not UTF-8", err);
        }
        std::string reply;
        // The reply repeats the server's code without its reason. Whether it gets out does not
        // matter, as the call ends with the close text either way.
        if (code) reply = {static_cast<char>(*code >> 8), static_cast<char>(*code & 0xFF)};
        std::string ignored;
        (void)WriteControl(ws::kClose, reply, &ignored);
        *err = ws::CloseErrorText(code, reason);
        return false;
      }
      // `in_message` stays as it was, since control frames may come between the fragments of a
      // message.
      continue;  // a pong, or a ping answered
    }

    if (!Discard(len, err)) return false;
    if (fin) return true;
    in_message = true;
  }
}

}  // namespace orvel
