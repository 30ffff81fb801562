// The report channel: the long-lived WebSocket to the monitoring server that
// carries one sample per tick. Owns the connection handle and the lock that
// guards it, runs one reader thread per open connection, and makes a new
// connect attempt 5 seconds after every failure, as one chain of attempts.
//
// Threads: StartWebsocket runs on the caller's thread (the main thread at
// start-up, then timer threads of its own); SendSample on the reporting loop;
// CloseTransport on the signal watcher. All of them are safe to call
// concurrently.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "net/peer_failure.h"
#include "net/wrong_clock.h"
#include "net/ws_dial.h"
#include "platform/mutex.h"
#include "report/server_access.h"

namespace orvel {

class NameLookups;
class TlsSessionCache;
class WebSocketConn;

struct ChannelSettings {
  ServerAccess server;
  // Each step of a connect attempt has its own bound, so that an attempt
  // under way when a silent link comes back ends soon and the next one, 5 s
  // later, finds the link. The name lookup gets 5 s, glibc's timeout for one
  // name server: silent name servers hold getaddrinfo for about 30 s, and a
  // lookup that answers later serves the next attempt. The TCP connect gets
  // 5 s: the kernel sends its SYN again after 1 and 3 s, and the next one,
  // after 7 s, would leave a returned link unused for up to 4 s more. The
  // TLS handshake and the upgrade answer get 10 s each, for a server that is
  // slow but there.
  //
  // A handshake or upgrade request that the server has not acknowledged
  // after 5 s (four retransmissions lost) ends the attempt as a silent SYN
  // would, rather than waiting for its step's bound.
  //
  // A sample the server has not acknowledged 20 s after it was written
  // breaks the open channel (the kernel drops the connection, the reader
  // logs the disconnect, a reconnect follows), where the kernel alone would
  // retransmit for about 15 minutes. 20 s: the break comes within 30 s of
  // the first unanswered sample, with 10 s to spare for a busy machine; no
  // sample arrives more than 20 s late, as those caught in a dead
  // connection go with it; a live but lossy link gets six retransmissions
  // first. An idle channel whose keep-alive probes (after 15 s, then every
  // 15 s) go unanswered is given up at the second one, 30 s into the
  // silence instead of 150 s.
  WsDialBounds dial{.lookup = std::chrono::seconds(5),
                    .connect = std::chrono::seconds(5),
                    .tls = std::chrono::seconds(10),
                    .upgrade = std::chrono::seconds(10),
                    .attempt_unacked = std::chrono::seconds(5),
                    .open_unacked = std::chrono::seconds(20)};
  std::chrono::milliseconds retry_delay = std::chrono::seconds(5);
  std::chrono::milliseconds write_deadline = std::chrono::seconds(10);
};

// A sample's JSON text, or the reason it has none.
struct SampleText {
  bool ok = false;
  std::string json;   // without the line feed
  std::string error;  // when !ok
};

// "Mozilla/5.0 (Windows NT 10.0; Win64; x64) OrvelAgent/<version>"
std::string ChannelUserAgent();

// One connect attempt as the channel makes it, without its log lines: the
// URL from the settings, the agent's handshake headers, each step within its
// bound. Nullptr on failure, with the reason in *err (the token masked) and
// its kind in *failure. `sessions` and `lookups` may be null. Any thread.
std::shared_ptr<WebSocketConn> DialReportChannel(const ChannelSettings& settings,
                                                 std::shared_ptr<TlsSessionCache> sessions,
                                                 std::shared_ptr<NameLookups> lookups,
                                                 std::string* err, PeerFailure* failure);

class ReportChannel {
 public:
  // `running` is the agent's flag: reconnects are scheduled only while set.
  ReportChannel(ChannelSettings settings, const std::atomic<bool>& running);
  // Stops pending timers and readers and waits for them (bounded by one
  // connect attempt). The agent itself ends by exiting instead.
  ~ReportChannel();
  ReportChannel(const ReportChannel&) = delete;
  ReportChannel& operator=(const ReportChannel&) = delete;

  // One connect attempt on the calling thread. On success the connection is
  // published and its reader started; on failure the next attempt is
  // scheduled.
  void StartWebsocket() EXCLUDES(mu_, close_mu_, workers_mu_);

  // Writes the sample when a connection is open; drops it otherwise. A failed
  // write is logged and the connection discarded; its reader then schedules
  // the reconnect. Whether the sample went out whole.
  bool SendSample(const SampleText& sample) EXCLUDES(mu_, close_mu_);

  // Closes the open connection's transport at once, without a close frame.
  // Never waits for a sample write in progress: that write fails at once.
  void CloseTransport() EXCLUDES(close_mu_);

  // Whether a connection is open. Takes no lock, so that it may be read
  // from under any other (the status line is built inside the router
  // client's exchange hook).
  bool IsOpen() const { return open_.load(); }
  // Why the latest connect attempt failed; kNone once one succeeds.
  PeerFailure LastFailure() const EXCLUDES(state_mu_);
  // Connections opened after the first one. Takes no lock.
  uint64_t Reconnects() const {
    const uint64_t opened = opened_.load();
    return opened == 0 ? 0 : opened - 1;
  }

 private:
  void ReadUntilFailure(std::shared_ptr<WebSocketConn> conn) EXCLUDES(mu_, close_mu_);
  void ScheduleAttempt() EXCLUDES(workers_mu_);
  template <typename Fn>
  void Spawn(Fn fn) EXCLUDES(workers_mu_);
  std::string Masked(const std::string& text) const;

  const ChannelSettings settings_;
  // Reconnects resume the last TLS session instead of a full handshake.
  const std::shared_ptr<TlsSessionCache> tls_sessions_;
  // The server's name looked up by every attempt, lookups left running capped.
  const std::shared_ptr<NameLookups> lookups_;
  // An attempt refused for the certificate's dates may be the clock's fault.
  WrongClockNotice clock_notice_;
  const std::atomic<bool>& running_;

  // Sets ws_ and its copy for CloseTransport.
  void Publish(std::shared_ptr<WebSocketConn> conn) REQUIRES(mu_) EXCLUDES(close_mu_);

  // Held across a whole sample write, so taken before the connection's own
  // locks and never inside the router client's (IsOpen reads open_ instead).
  mutable Mutex mu_;
  std::shared_ptr<WebSocketConn> ws_ GUARDED_BY(mu_);
  // The signal path's way to the connection: a copy of ws_ under a lock that
  // is never held across I/O, so a shutdown never waits for a blocked writer.
  // The copy keeps the connection, and so its descriptor, alive while closing.
  Mutex close_mu_ ACQUIRED_AFTER(mu_);
  std::shared_ptr<WebSocketConn> closable_ GUARDED_BY(close_mu_);
  // Whether ws_ holds a connection, for readers that must not take mu_.
  std::atomic<bool> open_{false};
  std::atomic<uint64_t> opened_{0};
  // Set by a failed attempt or a broken connection: the next one that opens
  // says so, since a failure was said too.
  std::atomic<bool> lost_{false};

  // A leaf: held only to read or write the latest failure.
  mutable Mutex state_mu_;
  PeerFailure last_failure_ GUARDED_BY(state_mu_);

  // Timer and reader threads run detached, so that none is left finished
  // but unjoined when the process ends with _exit; the destructor waits for
  // the count of live ones to reach zero instead.
  Mutex workers_mu_;      // never held with mu_
  CondVar stop_cv_;       // wakes timers when stopping
  CondVar workers_done_;  // a worker ended
  bool stopping_ GUARDED_BY(workers_mu_) = false;
  int live_workers_ GUARDED_BY(workers_mu_) = 0;
};

}  // namespace orvel
