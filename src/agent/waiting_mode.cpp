/*
 * Decides from ORVEL_KEEP_RUNNING whether the agent waits instead of ending, and provides sleeps
 * cut into slices, each announcing its wake-up time to the liveness record first.
 */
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

void WaitUntil(const Liveness& liveness, SteadyTime until) {
  const auto slice = std::chrono::duration_cast<SteadyClock::duration>(liveness.Grace() /
                                                                       Liveness::kWakesPerWatchdog);
  for (auto now = SteadyClock::now(); now < until; now = SteadyClock::now()) {
    // The last slice is cut to end exactly at `until`; an `until` already past returns without any
    // beat.
    const auto next = std::min(until, now + slice);
    liveness.Beat(next);
    std::this_thread::sleep_until(next);
  }
}

void WaitForever(const Liveness& liveness) {
  for (;;) WaitUntil(liveness, SteadyClock::now() + std::chrono::hours(1));
}

}  // namespace orvel
