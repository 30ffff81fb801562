// The simulated Orvel router: the test fake router answering with the figures
// of router_data.h, and the failure switches of the command line. Start, Tick
// and Stop belong to main's thread; requests are handled on the router's own
// threads, which call `print` (so it must be thread-safe).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "platform/mutex.h"
#include "platform/steady_clock.h"
#include "sim/fake_router.h"
#include "sim_options.h"

namespace orvel::sim {

class SimRouter {
 public:
  using Print = std::function<void(const std::string& line)>;

  // Both PEM texts given: the router serves HTTPS.
  SimRouter(const SimOptions& options, Print print, std::string cert_pem = "",
            std::string key_pem = "");
  SimRouter(const SimRouter&) = delete;
  SimRouter& operator=(const SimRouter&) = delete;

  bool Start();
  std::string BaseURL() const { return router_.BaseURL(); }
  // Turns on the failure and changes the password once their time has come;
  // main calls it right after printing the addresses, then every tick.
  void Tick();
  void Stop() { router_.Stop(); }

 private:
  std::optional<sim::RouterReply> Intercept(const sim::RouterRequest& req) EXCLUDES(mu_);
  double Seconds() const;

  const SimOptions options_;
  const Print print_;
  const SteadyTime start_;
  sim::FakeRouter router_;
  bool failure_applied_ = false;    // main's thread only
  bool password_changed_ = false;   // main's thread only
  std::atomic<int> listen_fd_{-1};  // the router's listening socket, once bound
  std::atomic<bool> failing_{false};

  Mutex mu_;
  int calls_ GUARDED_BY(mu_) = 0;
  int lose_next_ GUARDED_BY(mu_) = 0;
};

}  // namespace orvel::sim
