/*
 * Plays the server end of a WebSocket link on real loopback sockets. An accept thread turns each
 * accepted socket into a connection with its own thread, which does the TLS handshake if asked,
 * reads the request head, answers as scripted and then records frames until the stream ends. That
 * thread publishes its progress as flags and frames under mu_, and test threads wait on cv_ for
 * them. Writes go through send_mu_ instead, so a sender that blocks does not hold up the
 * recording. The sending calls wait for the upgrade first, and Stop() ends the accept thread
 * before the connections.
 */
#include "fakes/ws_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "net/websocket_protocol.h"
#include "sim/loopback_listener.h"
#include "sim/request_head.h"
#include "sim/test_certs.h"
#include "sim/ws_server_frames.h"

namespace orvel::fakes {
namespace {

using Clock = std::chrono::steady_clock;

// One deadline for the TLS handshake and the request head together, not for each read.
constexpr auto kHandshakeTime = std::chrono::seconds(5);
// Counted afresh for each write, so a long streamed message may take far longer in total.
constexpr auto kSendTime = std::chrono::seconds(10);
constexpr size_t kMaxRequestBytes = 64 * 1024;
// Frames beyond this are not recorded; clients here never send them.
constexpr uint64_t kMaxRecordedFrame = 256ull << 20;
constexpr size_t kStreamChunk = 64 * 1024;

// Text "ab" without FIN, a ping, then a continuation "c" with FIN give one text message "abc":
// control opcodes have bit 0x08 set and may fall between fragments. A continuation with nothing
// open is skipped, and a new data opcode discards an unfinished message.
std::vector<WsMessage> JoinMessages(const std::vector<WsFrame>& frames) {
  std::vector<WsMessage> out;
  std::optional<WsMessage> current;
  for (const WsFrame& f : frames) {
    if (f.opcode & 0x08) continue;
    if (f.opcode != ws::kContinuation) current = WsMessage{f.opcode, {}};
    if (!current) continue;
    current->payload += f.payload;
    if (f.fin) {
      out.push_back(std::move(*current));
      current.reset();
    }
  }
  return out;
}

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// expanded again. `from` must not be empty, as an empty string matches at every position.
void ReplaceAll(std::string* s, std::string_view from, std::string_view to) {
  for (size_t pos = s->find(from); pos != std::string::npos; pos = s->find(from, pos + to.size())) {
    s->replace(pos, from.size(), to);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// WsTestConnection

WsTestConnection::WsTestConnection(PrivateTag, UniqueFd fd, SSL_CTX* tls, WsServerBehavior behavior)
    : pending_fd_(std::move(fd)), tls_(tls), behavior_(std::move(behavior)) {}

// Serve() runs on a raw pointer to this object, so its thread must be gone before the members are.
// Shutdown() comes first because the thread may be blocked in a read without a deadline.
WsTestConnection::~WsTestConnection() {
  Shutdown();
  if (thread_.joinable()) thread_.join();
}

bool WsTestConnection::WaitForRequest(std::chrono::milliseconds timeout) {
  MutexLock lock(mu_);
  return cv_.WaitFor(mu_, timeout, [&]() REQUIRES(mu_) { return have_request_; });
}

std::string WsTestConnection::Request() const {
  MutexLock lock(mu_);
  return request_;
}

std::optional<std::string> WsTestConnection::RequestHeader(std::string_view name) const {
  sim::RequestHead head;
  size_t head_bytes = 0;
  std::string err;
  if (sim::ParseRequestHead(Request(), &head, &head_bytes, &err) != sim::HeadStatus::kOk) {
    return std::nullopt;
  }
  return head.Header(name);
}

bool WsTestConnection::WaitForUpgrade(std::chrono::milliseconds timeout) {
  MutexLock lock(mu_);
  return cv_.WaitFor(mu_, timeout, [&]() REQUIRES(mu_) { return upgraded_; });
}

bool WsTestConnection::WaitForFrames(size_t count, std::chrono::milliseconds timeout) {
  MutexLock lock(mu_);
  return cv_.WaitFor(mu_, timeout, [&]() REQUIRES(mu_) { return frames_.size() >= count; });
}

std::vector<WsFrame> WsTestConnection::Frames() const {
  MutexLock lock(mu_);
  return frames_;
}

bool WsTestConnection::WaitForMessages(size_t count, std::chrono::milliseconds timeout) {
  MutexLock lock(mu_);
  // Joins all frames again on each wake-up. Messages() cannot be used here: it takes mu_, which is
  // already held.
  return cv_.WaitFor(mu_, timeout,
                     [&]() REQUIRES(mu_) { return JoinMessages(frames_).size() >= count; });
}

std::vector<WsMessage> WsTestConnection::Messages() const { return JoinMessages(Frames()); }

bool WsTestConnection::WaitForEnd(std::chrono::milliseconds timeout) {
  MutexLock lock(mu_);
  return cv_.WaitFor(mu_, timeout, [&]() REQUIRES(mu_) { return ended_; });
}

std::string WsTestConnection::EndReason() const {
  MutexLock lock(mu_);
  return end_reason_;
}

// Counts only what the kernel holds, not what Serve() has moved to in_buf_; under TLS these are
// encrypted bytes. Gives 0 before the stream exists or when the query fails.
size_t WsTestConnection::UnreadBytes() const {
  MutexLock lock(mu_);
  int n = 0;
  if (!stream_ || ::ioctl(stream_->fd(), FIONREAD, &n) != 0 || n < 0) return 0;
  return static_cast<size_t>(n);
}

bool WsTestConnection::WaitUpgraded() {
  MutexLock lock(mu_);
  // Watching ended_ too lets a send on a refused connection fail at once instead of after kWait.
  return cv_.WaitFor(mu_, kWait, [&]() REQUIRES(mu_) { return upgraded_ || ended_; }) && upgraded_;
}

bool WsTestConnection::WriteLocked(std::string_view bytes) {
  std::string err;
  return stream_->WriteAll(bytes.data(), bytes.size(), Clock::now() + kSendTime, &err) ==
         IoStatus::kOk;
}

// A server must not mask its frames, so `masked` lets a test check how the client takes one that
// is. The key is fixed, which keeps the bytes the same from run to run.
bool WsTestConnection::SendFrame(uint8_t first_byte, std::string_view payload, bool masked) {
  static constexpr uint8_t kMask[4] = {0x37, 0xFA, 0x21, 0x3D};
  return SendRaw(sim::EncodeFrame(first_byte, payload, masked ? kMask : nullptr));
}

bool WsTestConnection::SendText(std::string_view payload) {
  return SendFrame(0x80 | ws::kText, payload);
}

bool WsTestConnection::SendPing(std::string_view payload) {
  return SendFrame(0x80 | ws::kPing, payload);
}

bool WsTestConnection::SendClose(std::optional<uint16_t> code, std::string_view reason) {
  return SendFrame(0x80 | ws::kClose, sim::ClosePayload(code, reason));
}

bool WsTestConnection::SendRaw(std::string_view bytes) {
  // Wait before taking send_mu_: Serve() needs that lock to write the 101 answer, so holding it
  // here would block the very upgrade being awaited.
  if (!WaitUpgraded()) return false;
  MutexLock lock(send_mu_);
  return WriteLocked(bytes);
}

bool WsTestConnection::StreamText(uint64_t size) {
  if (!WaitUpgraded()) return false;
  // Length code 127 announces eight length bytes, highest first. A size of 70000 (0x11170) is sent
  // as 00 00 00 00 00 01 11 70, and small sizes use the same long form.
  std::string header = {static_cast<char>(0x80 | ws::kText), static_cast<char>(127)};
  for (int shift = 56; shift >= 0; shift -= 8) header.push_back(static_cast<char>(size >> shift));
  const std::string chunk(kStreamChunk, 'x');
  // Held for the whole message, since a ping from another thread would otherwise land inside the
  // payload. 70000 bytes go out as 65536 and then 4464.
  MutexLock lock(send_mu_);
  if (!WriteLocked(header)) return false;
  for (uint64_t left = size; left > 0;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
    if (!WriteLocked(std::string_view(chunk).substr(0, n))) return false;
    left -= n;
  }
  return true;
}

// Shuts the socket down but keeps the descriptor open, so a read under way on the Serve() thread
// ends by itself. A connection that is only waiting for shutting_down_ is not woken by this.
void WsTestConnection::DropTcp() {
  MutexLock lock(mu_);
  if (stream_) ::shutdown(stream_->fd(), SHUT_RDWR);
}

void WsTestConnection::Shutdown() {
  MutexLock lock(mu_);
  // The flag covers a call made before Serve() has built stream_; Serve() checks it under the same
  // lock when it does.
  shutting_down_ = true;
  if (stream_) stream_->Close();
  cv_.NotifyAll();
}

void WsTestConnection::End(const std::string& reason) {
  MutexLock lock(mu_);
  // The first reason stays.
  if (ended_) return;
  ended_ = true;
  end_reason_ = reason;
  cv_.NotifyAll();
}

// Waits without a limit; closing the stream or losing the peer is what ends it. One read may bring
// part of a frame or several, so everything is appended to in_buf_.
bool WsTestConnection::ReadMore(std::string* err) {
  char buf[16 * 1024];
  size_t got = 0;
  if (stream_->Read(buf, sizeof buf, kNoDeadline, &got, err) != IoStatus::kOk) return false;
  in_buf_.append(buf, got);
  return true;
}

bool WsTestConnection::ReadBytes(size_t n, std::string* out, std::string* err) {
  while (in_buf_.size() < n) {
    if (!ReadMore(err)) return false;
  }
  out->assign(in_buf_, 0, n);
  in_buf_.erase(0, n);
  return true;
}

// Loops until a read fails or a frame is too large, and reports either through End(). Bytes left
// in in_buf_ from the request read are decoded before the socket is read again.
void WsTestConnection::ReadFrames() {
  std::string err;
  for (;;) {
    std::optional<ws::FrameHeader> decoded;
    while (!(decoded = ws::DecodeFrameHeader(in_buf_))) {
      if (!ReadMore(&err)) return End(err);
    }
    const ws::FrameHeader& h = *decoded;
    in_buf_.erase(0, h.header_bytes);
    // Checked on the announced length, before any of the payload is buffered.
    if (h.payload_length > kMaxRecordedFrame) return End("frame too large to record");
    WsFrame f;
    f.fin = h.fin;
    f.rsv = h.rsv;
    f.opcode = h.opcode;
    f.masked = h.masked;
    std::copy(std::begin(h.mask), std::end(h.mask), f.mask);
    // What is left of the header after its two fixed bytes and the mask: a masked header of 8
    // bytes gives 8 - 2 - 4 = 2.
    f.length_bytes = static_cast<int>(h.header_bytes - 2 - (h.masked ? 4 : 0));
    if (!ReadBytes(static_cast<size_t>(h.payload_length), &f.payload, &err)) return End(err);
    if (f.masked) {
      ws::ApplyMask(reinterpret_cast<uint8_t*>(f.payload.data()), f.payload.size(), f.mask);
    }
    // Taken only once the frame is complete. Holding mu_ during a read would keep Shutdown() from
    // closing the stream that the read waits on.
    MutexLock lock(mu_);
    frames_.push_back(std::move(f));
    cv_.NotifyAll();
  }
}

void WsTestConnection::Serve() {
  std::string err;
  SslPtr ssl;
  if (tls_ != nullptr) {
    ssl.reset(SSL_new(tls_));
    // The socket is attached while pending_fd_ still owns it; both then move into the stream
    // together.
    if (!ssl || !AttachSocket(ssl.get(), pending_fd_.get(), &err)) return End("tls set-up failed");
    SSL_set_accept_state(ssl.get());
  }
  {
    MutexLock lock(mu_);
    stream_ = std::make_unique<NetStream>(std::move(pending_fd_), std::move(ssl));
    if (shutting_down_) stream_->Close();
  }
  const auto handshake_deadline = Clock::now() + kHandshakeTime;
  if (stream_->tls() && stream_->Handshake(handshake_deadline, &err) != IoStatus::kOk) {
    return End(err);
  }

  size_t header_end;
  // Searches the whole buffer each time, so an empty line split between two reads is still found.
  while ((header_end = in_buf_.find("\r\n\r\n")) == std::string::npos) {
    if (in_buf_.size() > kMaxRequestBytes) return End("request too large");
    char buf[4096];
    size_t got = 0;
    if (stream_->Read(buf, sizeof buf, handshake_deadline, &got, &err) != IoStatus::kOk) {
      return End(err);
    }
    in_buf_.append(buf, got);
  }
  {
    MutexLock lock(mu_);
    request_ = in_buf_.substr(0, header_end + 4);
    have_request_ = true;
    cv_.NotifyAll();
  }
  // Anything behind the head stays for ReadFrames(), in case the client sent frames early.
  in_buf_.erase(0, header_end + 4);

  const auto wait_for_shutdown = [this] {
    MutexLock lock(mu_);
    cv_.Wait(mu_, [&]() REQUIRES(mu_) { return shutting_down_; });
  };
  if (!behavior_.answer_upgrade) {
    wait_for_shutdown();
    return End("shut down");
  }

  if (behavior_.status != 101) {
    const std::string body = "refused by the test server\n";
    const std::string response =
        "HTTP/1.1 " + std::to_string(behavior_.status) + " " +
        std::string(sim::ReasonPhrase(behavior_.status)) +
        "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n" + behavior_.extra_headers + "\r\n" + body;
    stream_->WriteAll(response.data(), response.size(), Clock::now() + kSendTime, &err);
    stream_->Close();
    return End("refused");
  }

  // RequestHeader() locks mu_, so it must not be held here. A request without the key is still
  // answered, with the value computed from an empty key.
  const std::string accept = ws::AcceptKeyFor(RequestHeader("Sec-WebSocket-Key").value_or(""));
  std::string extra = behavior_.extra_headers;
  ReplaceAll(&extra, "{accept}", accept);
  std::string response = "HTTP/1.1 101 Switching Protocols\r\n";
  if (behavior_.standard_headers) {
    response += "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
                (behavior_.accept_override.empty() ? accept : behavior_.accept_override) + "\r\n";
  }
  // Sharing one write lets the client receive frame bytes together with the end of the header.
  response += extra + "\r\n" + behavior_.after_upgrade;
  {
    MutexLock lock(send_mu_);
    if (!WriteLocked(response)) return End("writing the upgrade answer failed");
  }
  {
    MutexLock lock(mu_);
    // Set only after the answer is written, so no scripted frame can go out ahead of it.
    upgraded_ = true;
    cv_.NotifyAll();
  }

  if (!behavior_.read_frames) {
    wait_for_shutdown();
    return End("shut down");
  }
  ReadFrames();
  stream_->Close();
}

// ---------------------------------------------------------------------------
// WsTestServer

WsTestServer::WsTestServer() : WsTestServer(Options{}) {}

WsTestServer::WsTestServer(Options options) : options_(options) {}

WsTestServer::~WsTestServer() { Stop(); }

bool WsTestServer::Start(std::string* err) {
  if (options_.tls_cert != nullptr) {
    tls_ctx_.reset(SSL_CTX_new(TLS_server_method()));
    if (!tls_ctx_ ||
        SSL_CTX_use_certificate_chain_file(tls_ctx_.get(),
                                           options_.tls_cert->cert_path().c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls_ctx_.get(), options_.tls_cert->key_path().c_str(),
                                    SSL_FILETYPE_PEM) != 1) {
      *err = "tls context: " + TakeTlsErrorText();
      return false;
    }
    ConfigureForSharedUse(tls_ctx_.get());
    if (options_.max_tls_version != 0 &&
        (SSL_CTX_set_max_proto_version(tls_ctx_.get(), options_.max_tls_version) != 1 ||
         SSL_CTX_set_cipher_list(tls_ctx_.get(), "AES128-SHA:@SECLEVEL=0") != 1)) {
      *err = "tls context: " + TakeTlsErrorText();
      return false;
    }
  }

  // Port 0 lets the system pick a free port, stored in port_. The accept thread starts last, when
  // all it reads is in place.
  listen_fd_ =
      sim::ListenOnLoopback(0, options_.receive_buffer_bytes, sim::kListenBacklog, &port_, err);
  if (!listen_fd_.valid()) return false;
  accept_thread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void WsTestServer::AcceptLoop() {
  while (!stopping_.load()) {
    // Short waits so that Stop() is noticed quickly.
    if (WaitForFd(listen_fd_.get(), POLLIN, Clock::now() + std::chrono::milliseconds(50)) !=
        WaitResult::kReady) {
      continue;
    }
    UniqueFd fd(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    // A client that has already gone costs only this round.
    if (!fd.valid()) continue;
    MutexLock lock(mu_);
    if (stopping_.load()) return;
    // The connection keeps its own copy of behavior_, so SetBehavior() must run before the client
    // connects to have an effect on it.
    auto conn = std::make_shared<WsTestConnection>(WsTestConnection::PrivateTag{}, std::move(fd),
                                                   tls_ctx_.get(), behavior_);
    WsTestConnection* raw = conn.get();
    // Started under mu_ and before the connection is listed, so a test never gets one without its
    // thread. The thread holds no shared ownership, so it cannot become the last owner and have to
    // join itself.
    conn->thread_ = std::thread([raw] { raw->Serve(); });
    connections_.push_back(std::move(conn));
    cv_.NotifyAll();
  }
}

// With the accept thread joined first, the list can no longer grow. All connections are told to
// stop before the first join, so they wind down side by side. They stay listed, which keeps their
// frames readable afterwards; stopping_ is not cleared, so the server does not accept again.
void WsTestServer::Stop() {
  stopping_.store(true);
  if (accept_thread_.joinable()) accept_thread_.join();
  std::vector<std::shared_ptr<WsTestConnection>> conns;
  {
    MutexLock lock(mu_);
    conns = connections_;
    cv_.NotifyAll();
  }
  for (const auto& c : conns) c->Shutdown();
  for (const auto& c : conns) {
    if (c->thread_.joinable()) c->thread_.join();
  }
}

void WsTestServer::SetBehavior(const WsServerBehavior& behavior) {
  MutexLock lock(mu_);
  behavior_ = behavior;
}

std::shared_ptr<WsTestConnection> WsTestServer::WaitForConnection(
    size_t index, std::chrono::milliseconds timeout) {
  MutexLock lock(mu_);
  // Index 1 needs two connections. Entries are not removed, so an index keeps naming the same
  // connection.
  if (!cv_.WaitFor(mu_, timeout, [&]() REQUIRES(mu_) { return connections_.size() > index; }))
    return nullptr;
  return connections_[index];
}

size_t WsTestServer::ConnectionCount() const {
  MutexLock lock(mu_);
  return connections_.size();
}

}  // namespace orvel::fakes
