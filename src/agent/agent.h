// The agent record and its operation Start: the start-up login gate, then the
// reporting loop (one upload, one channel connect, then a sample per tick and
// an upload whenever the basic-information interval has passed). Start runs on
// the main thread; Shutdown may be called from the signal watcher at any time.
// Under a service manager the loop's progress is reported as it goes
// (agent/liveness.h).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "agent/agent_state.h"
#include "agent/environment.h"
#include "agent/liveness.h"
#include "agent/options.h"
#include "agent/router_watch.h"
#include "agent/status_line.h"
#include "net/wrong_clock.h"
#include "platform/host_stats.h"
#include "platform/service_notify.h"
#include "report/basic_info_upload.h"
#include "report/channel.h"
#include "report/server_access.h"
#include "router/orvel_client.h"

namespace orvel {

// Exit statuses of a start-up login that fails. A refusal (wrong user name or
// password) has its own, so that a service manager can leave it alone instead
// of trying the same password again and again.
inline constexpr int kExitLoginFailed = 1;
inline constexpr int kExitLoginRefused = 3;

// What bounds the reporting loop's steps besides the router's -timeout: the
// report channel's settings and the upload's, as the agent builds them. The
// agent runs with exactly these, and its watchdog is derived from them.
struct LoopSettings {
  ChannelSettings channel;
  UploadSettings upload;
};
LoopSettings AgentLoopSettings(const ServerAccess& server);

class StatePublisher;

// How the agent runs beyond its options: both from its environment.
struct AgentRunMode {
  // The waiting mode (agent/waiting_mode.h): a failed start-up login is
  // tried again instead of ending the agent.
  bool keep_running = false;
  // Where the state goes for the health command; none when null.
  StatePublisher* state = nullptr;
};

class OrvelAgent {
 public:
  // `notifier` reaches the service manager; off outside one.
  OrvelAgent(OrvelClient& client, const OptionRegistry& registry, const AgentTrust& trust,
             std::unique_ptr<HostStats> host_stats, ServiceNotifier notifier = ServiceNotifier(),
             AgentRunMode mode = AgentRunMode());

  // Exit status for the process: kExitLoginRefused or kExitLoginFailed when
  // the start-up login fails (never in the waiting mode), 0 when the loop
  // finds the agent stopped.
  int Start();

  // Clears Running, closes the channel's transport and removes the state
  // file, for a signal.
  void Shutdown();

 private:
  void ReportLoop();
  void UploadBasicInfo();
  // The waiting mode's pause after a failed start-up login.
  void WaitBeforeLogin(bool refused);
  // A step of the loop has ended: the manager and the health command hear.
  void Stepped();
  void PublishState();
  AgentCounters Counters() const;
  bool TestMode() const;
  std::string StatusLine() const;

  OrvelClient& Client;
  const Options& options_;
  std::unique_ptr<HostStats> host_stats_;
  std::atomic<bool> Running{false};
  const ServerAccess server_;  // the same for the channel and every upload
  const LoopSettings loop_settings_;
  ReportChannel channel_;  // owns WS and its lock
  WrongClockNotice upload_clock_notice_;
  RouterWatch router_;
  const AgentRunMode mode_;
  // The loop's thread only, as all below.
  int64_t last_sample_sent_ = 0;  // Unix seconds
  int64_t last_sample_ns_ = 0;    // on the steady clock, for the health command
  uint64_t samples_sent_ = 0;
  uint64_t samples_unsent_ = 0;
  PeerFailure upload_failure_;  // of the latest upload
  AgentPhase phase_ = AgentPhase::kStarting;
  std::string waiting_cause_;  // said once per cause in the waiting mode
  Liveness liveness_;
};

// The router client settings taken from the options and the trust.
OrvelClientSettings RouterSettings(const Options& options, const AgentTrust& trust);
// The server as the channel and the uploads reach it.
ServerAccess ServerSettings(const Options& options, const AgentTrust& trust);

// The longest the reporting loop may spend in one step between two reports
// of progress: the upload, the connect attempt at start-up, a sample write,
// or one router exchange (`router_timeout`, unless it sets no limit).
std::chrono::milliseconds LongestLoopStep(const LoopSettings& settings,
                                          std::chrono::nanoseconds router_timeout);

}  // namespace orvel
