// The simulated monitoring server behind orvel-sim: one listener (on
// 127.0.0.1 unless the options name another address) that serves both the basic-information upload
// (POST) and the report channel (WebSocket upgrade) on the same port, as the agent takes a single
// server address. Unlike the test fakes it keeps no history: each upload and each sample is handed
// to the event sink as it arrives and then forgotten, so memory stays flat however long it runs.
//
// Threads: one accept thread plus one per connection; finished connection
// threads are joined by the accept thread, the rest by Stop() (also run by
// the destructor). The sink is called from connection threads, possibly from
// several at once. Every public method may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "net/tcp_socket.h"
#include "net/tls.h"
#include "platform/mutex.h"

namespace orvel::sim {

struct RequestHead;

enum class SimEvent {
  kUpload,         // text: the body
  kSample,         // text: a text message without its final line feed
  kChannelOpened,  // text: empty
  kChannelClosed,  // text: why
  kRefused,        // text: what was refused and the status sent
  kUpgradeHeld,    // text: empty; an upgrade request left unanswered for now
};

class SimVantleServer {
 public:
  struct Connection;

  struct Options {
    std::string token = "481203";
    // False: after the upgrade read nothing from the channel, so that the
    // client's writes eventually block.
    bool read_channel = true;
    // Above zero: the server closes each channel this long after it opened.
    std::chrono::milliseconds close_channel_after{0};
    // Connections beyond this that still await their answer are closed at
    // once; answered connections draining for a moment do not count.
    size_t max_connections = 64;
    // 0: any free port.
    uint16_t port = 0;
    // The IPv4 address to listen on.
    std::string address = "127.0.0.1";
    // Above zero: SO_RCVBUF of the listener, inherited by connections, so
    // that a channel that is not read fills up soon.
    int receive_buffer_bytes = 0;
    // Set: every connection speaks TLS with this server context.
    std::shared_ptr<SSL_CTX> tls;
  };
  using EventSink = std::function<void(SimEvent, const std::string& text)>;

  static constexpr std::string_view kUploadPath = "/api/clients/uploadBasicInfo";
  static constexpr std::string_view kReportPath = "/api/clients/report";

  SimVantleServer(Options options, EventSink sink);
  ~SimVantleServer();
  SimVantleServer(const SimVantleServer&) = delete;
  SimVantleServer& operator=(const SimVantleServer&) = delete;

  bool Start(std::string* err);  // binds the address and port of the options
  void Stop() EXCLUDES(mu_);
  uint16_t port() const { return port_; }
  std::string BaseURL() const;  // "http(s)://<address>:<port>"

  // Every open channel sends a close frame (1000) and ends.
  void CloseChannels() EXCLUDES(mu_);
  // Whether channels read what the client sends; takes effect at once.
  void SetReadChannels(bool read);
  // Off: upgrade requests are read and then left unanswered. Turned on again,
  // the requests held meanwhile are dropped unanswered, as by a restart.
  void SetAnswerUpgrades(bool answer);
  // How many upgrade requests have been held unanswered so far.
  size_t held_upgrades() const { return held_upgrades_.load(); }

 private:
  void AcceptLoop() EXCLUDES(mu_);
  void ReapFinishedLocked() REQUIRES(mu_);
  void Serve(Connection& conn);
  void ServeChannel(Connection& conn, const RequestHead& head, std::string buf);
  std::string RunChannel(Connection& conn, std::string buf);
  void Emit(SimEvent event, const std::string& text);

  const Options options_;
  const EventSink sink_;
  UniqueFd listen_fd_;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> read_channels_;
  std::atomic<bool> answer_upgrades_{true};
  std::atomic<size_t> held_upgrades_{0};
  std::thread accept_thread_;

  Mutex mu_;
  std::list<std::unique_ptr<Connection>> connections_ GUARDED_BY(mu_);
};

}  // namespace orvel::sim
