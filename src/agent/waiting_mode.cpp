#include "agent/waiting_mode.h"

#include <algorithm>
#include <string>
#include <thread>

#include "platform/flag_values.h"

namespace orvel {

bool KeepRunning(const EnvLookup& getenv) {
  const char* value = getenv("ORVEL_KEEP_RUNNING");
  bool on = false;
  std::string ignored;
  return value != nullptr && ParseBool(value, &on, &ignored) && on;
}

void WaitUntil(const Liveness& liveness, Liveness::Clock::time_point until) {
  const auto slice = std::chrono::duration_cast<Liveness::Clock::duration>(
      liveness.Grace() / Liveness::kWakesPerWatchdog);
  for (auto now = Liveness::Clock::now(); now < until; now = Liveness::Clock::now()) {
    const auto next = std::min(until, now + slice);
    liveness.Beat(next);
    std::this_thread::sleep_until(next);
  }
}

void WaitForever(const Liveness& liveness) {
  for (;;) WaitUntil(liveness, Liveness::Clock::now() + std::chrono::hours(1));
}

}  // namespace orvel
