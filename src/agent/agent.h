// The agent record and its operation Start: the start-up login gate, then the
// reporting loop (one upload, one channel connect, then a sample per tick and
// an upload whenever the basic-information interval has passed). Start runs on
// the main thread; Shutdown may be called from the signal watcher at any time.
#pragma once

#include <atomic>
#include <memory>

#include "agent/options.h"
#include "platform/host_stats.h"
#include "report/channel.h"
#include "report/server_access.h"
#include "router/orvel_client.h"

namespace orvel {

// Exit statuses of a start-up login that fails. A refusal (wrong user name or
// password) has its own, so that a service manager can leave it alone instead
// of trying the same password again and again.
inline constexpr int kExitLoginFailed = 1;
inline constexpr int kExitLoginRefused = 3;

class OrvelAgent {
 public:
  OrvelAgent(OrvelClient& client, const OptionRegistry& registry,
             std::unique_ptr<HostStats> host_stats);

  // Exit status for the process: kExitLoginRefused or kExitLoginFailed when
  // the start-up login fails, 0 when the loop finds the agent stopped.
  int Start();

  // Clears Running and closes the channel's transport, for a signal.
  void Shutdown();

 private:
  void ReportLoop();
  void UploadBasicInfo();
  bool TestMode() const;

  OrvelClient& Client;
  const Options& options_;
  std::unique_ptr<HostStats> host_stats_;
  std::atomic<bool> Running{false};
  const ServerAccess server_;  // the same for the channel and every upload
  ReportChannel channel_;      // owns WS and its lock
};

// The router client settings taken from the options, with the router's
// public-key pins in libcurl's form ("" for none).
OrvelClientSettings RouterSettings(const Options& options, const std::string& pinned_public_keys);

}  // namespace orvel
