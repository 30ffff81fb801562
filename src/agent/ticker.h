// A fixed-schedule ticker for the reporting loop: ticks fall at T + k x
// period, T being the moment of construction; ticks beyond the clock's range
// all fall at its end (time_point::max()). A wait that comes late finds
// one tick held and returns at once; the other missed ticks are dropped, so
// the schedule never shifts and ticks never pile up. One thread.
#pragma once

#include <chrono>
#include <functional>

#include "platform/steady_clock.h"

namespace orvel {

class Ticker {
 public:
  explicit Ticker(std::chrono::milliseconds period, SteadyTime start = SteadyClock::now());

  // Blocks until the next tick, or returns at once when one is held.
  void Wait();
  // The same, with `sleep_until` doing the blocking.
  void Wait(const std::function<void(SteadyTime)>& sleep_until);

  // The tick that the next Wait will deliver, given the time `now`, and the
  // state after it; exposed so the schedule can be checked without sleeping.
  SteadyTime NextTick(SteadyTime now);

 private:
  const std::chrono::milliseconds period_;
  const SteadyTime start_;
  SteadyTime next_;  // the earliest tick not yet delivered
};

}  // namespace orvel
