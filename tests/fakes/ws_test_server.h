// A raw WebSocket server on 127.0.0.1 for tests, plain or TLS. It records the
// exact upgrade request and every frame a client sends (opcode, FIN, reserved
// bits, mask, unmasked payload) and can be scripted from the test thread:
// refuse the upgrade, answer it wrongly, never answer it, send any frame
// (text, ping, close, masked, malformed, or a huge message streamed in
// pieces), stop reading so the client's writes block, or drop the TCP
// connection.
//
// Threads: one accept thread plus one thread per connection, all joined by
// Stop() (also run by the destructor). Every method may be called from any
// thread; every wait takes a time limit.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "net/net_stream.h"
#include "net/tls.h"
#include "platform/mutex.h"

namespace orvel::sim {
class TestCert;
}  // namespace orvel::sim

namespace orvel::fakes {

struct WsFrame {
  bool fin = false;
  uint8_t rsv = 0;  // the three reserved bits, shifted down (0..7)
  uint8_t opcode = 0;
  bool masked = false;
  uint8_t mask[4] = {0, 0, 0, 0};
  int length_bytes = 0;  // extended length field: 0, 2 or 8 bytes
  std::string payload;   // unmasked
};

struct WsMessage {
  uint8_t opcode = 0;  // of the first frame
  std::string payload;
};

// How connections accepted from now on are answered.
struct WsServerBehavior {
  int status = 101;             // anything else refuses the upgrade with a small body
  bool answer_upgrade = true;   // false: read the request and then stay silent
  bool read_frames = true;      // false: read nothing after the upgrade
  std::string accept_override;  // sent as Sec-WebSocket-Accept instead of the right value
  // Whole header lines ("Name: value\r\n") added to the answer; "{accept}"
  // in them stands for the right Sec-WebSocket-Accept value.
  std::string extra_headers;
  bool standard_headers = true;  // false: of the upgrade headers send only extra_headers
  std::string after_upgrade;     // raw bytes sent in the same write as the 101 header
};

class WsTestConnection {
  struct PrivateTag {};

 public:
  static constexpr std::chrono::milliseconds kWait = std::chrono::seconds(5);

  WsTestConnection(PrivateTag, UniqueFd fd, SSL_CTX* tls, WsServerBehavior behavior);
  WsTestConnection(const WsTestConnection&) = delete;
  WsTestConnection& operator=(const WsTestConnection&) = delete;
  ~WsTestConnection();

  // The request bytes through the empty line, once read.
  bool WaitForRequest(std::chrono::milliseconds timeout = kWait) EXCLUDES(mu_);
  std::string Request() const EXCLUDES(mu_);
  // The value of a request header (first occurrence, name without regard to case).
  std::optional<std::string> RequestHeader(std::string_view name) const;

  // True once the 101 answer has been written.
  bool WaitForUpgrade(std::chrono::milliseconds timeout = kWait) EXCLUDES(mu_);

  bool WaitForFrames(size_t count, std::chrono::milliseconds timeout = kWait) EXCLUDES(mu_);
  std::vector<WsFrame> Frames() const EXCLUDES(mu_);
  // Data frames joined into messages; control frames left out; only whole messages.
  bool WaitForMessages(size_t count, std::chrono::milliseconds timeout = kWait) EXCLUDES(mu_);
  std::vector<WsMessage> Messages() const;

  // The connection ended on the server side: the client closed it, it broke,
  // or the server dropped it. `EndReason` says why ("EOF", an error text).
  bool WaitForEnd(std::chrono::milliseconds timeout = kWait) EXCLUDES(mu_);
  std::string EndReason() const EXCLUDES(mu_);

  // Bytes the client sent that still wait in the kernel, unread: with
  // read_frames off, a sign that the client is in the middle of a write.
  size_t UnreadBytes() const EXCLUDES(mu_);

  // Sending, after the upgrade has been answered (waits for it up to kWait).
  // Each call writes whole frames, within 10 s; false when that fails.
  // `first_byte` holds FIN, the reserved bits and the opcode as on the wire.
  bool SendFrame(uint8_t first_byte, std::string_view payload, bool masked = false);
  bool SendText(std::string_view payload);
  bool SendPing(std::string_view payload);
  bool SendClose(std::optional<uint16_t> code, std::string_view reason = {});
  bool SendRaw(std::string_view bytes) EXCLUDES(send_mu_);
  // One text frame of `size` bytes of 'x', with a 64-bit length, written in
  // pieces so that the server never holds it.
  bool StreamText(uint64_t size) EXCLUDES(send_mu_);

  // Shuts the TCP connection down without a close frame or TLS alert.
  void DropTcp() EXCLUDES(mu_);

  // Server side: runs the connection until it ends or Shutdown() is called.
  void Serve() EXCLUDES(mu_, send_mu_);
  void Shutdown() EXCLUDES(mu_);

 private:
  friend class WsTestServer;

  bool ReadMore(std::string* err);
  bool ReadBytes(size_t n, std::string* out, std::string* err);
  void ReadFrames() EXCLUDES(mu_);
  void End(const std::string& reason) EXCLUDES(mu_);
  bool WaitUpgraded() EXCLUDES(mu_);
  bool WriteLocked(std::string_view bytes) REQUIRES(send_mu_);

  UniqueFd pending_fd_;  // until Serve() builds the stream
  SSL_CTX* tls_;         // not owned; the server outlives its connections
  const WsServerBehavior behavior_;
  // Set once by Serve() under mu_; other threads use it under mu_, or once
  // upgraded_ is seen, and Serve() itself without a lock.
  std::unique_ptr<NetStream> stream_;
  std::string in_buf_;  // Serve() thread only

  mutable Mutex mu_;
  CondVar cv_;  // any of the below changed
  bool have_request_ GUARDED_BY(mu_) = false;
  bool upgraded_ GUARDED_BY(mu_) = false;
  bool ended_ GUARDED_BY(mu_) = false;
  bool shutting_down_ GUARDED_BY(mu_) = false;
  std::string request_ GUARDED_BY(mu_);
  std::string end_reason_ GUARDED_BY(mu_);
  std::vector<WsFrame> frames_ GUARDED_BY(mu_);

  Mutex send_mu_;  // keeps frames from two senders apart on stream_
  std::thread thread_;
};

class WsTestServer {
 public:
  struct Options {
    const sim::TestCert* tls_cert = nullptr;  // TLS with this certificate when set
    int receive_buffer_bytes = 0;             // SO_RCVBUF of accepted sockets; 0 = default
    // The newest TLS version offered (0: any), with an RSA key exchange that
    // old versions can still complete; needs an RSA certificate.
    int max_tls_version = 0;
  };

  WsTestServer();
  explicit WsTestServer(Options options);
  WsTestServer(const WsTestServer&) = delete;
  WsTestServer& operator=(const WsTestServer&) = delete;
  ~WsTestServer();

  bool Start(std::string* err);
  void Stop() EXCLUDES(mu_);
  uint16_t port() const { return port_; }

  void SetBehavior(const WsServerBehavior& behavior) EXCLUDES(mu_);

  // The index-th accepted connection (0 = first), waiting for it to arrive.
  std::shared_ptr<WsTestConnection> WaitForConnection(
      size_t index, std::chrono::milliseconds timeout = WsTestConnection::kWait) EXCLUDES(mu_);
  size_t ConnectionCount() const EXCLUDES(mu_);

 private:
  void AcceptLoop() EXCLUDES(mu_);

  const Options options_;
  SslCtxPtr tls_ctx_;
  UniqueFd listen_fd_;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;

  mutable Mutex mu_;
  CondVar cv_;  // connections_ grew
  WsServerBehavior behavior_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<WsTestConnection>> connections_ GUARDED_BY(mu_);
};

}  // namespace orvel::fakes
