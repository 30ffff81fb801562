// A fixed-schedule ticker for the reporting loop: ticks fall at T + k x
// period, T being the moment of construction; ticks beyond the clock's range
// all fall at its end (time_point::max()). A wait that comes late finds
// one tick held and returns at once; the other missed ticks are dropped, so
// the schedule never shifts and ticks never pile up. One thread.
#pragma once

#include <chrono>
#include <functional>

namespace orvel {

class Ticker {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Ticker(std::chrono::milliseconds period, Clock::time_point start = Clock::now());

  // Blocks until the next tick, or returns at once when one is held.
  void Wait();
  // The same, with `sleep_until` doing the blocking.
  void Wait(const std::function<void(Clock::time_point)>& sleep_until);

  // The tick that the next Wait will deliver, given the time `now`, and the
  // state after it; exposed so the schedule can be checked without sleeping.
  Clock::time_point NextTick(Clock::time_point now);

 private:
  const std::chrono::milliseconds period_;
  const Clock::time_point start_;
  Clock::time_point next_;  // the earliest tick not yet delivered
};

}  // namespace orvel
