#include "agent/ticker.h"

#include <thread>

namespace orvel {
namespace {

// An interval of centuries is a valid option: its ticks lie beyond the
// clock's range and stay at its end instead of wrapping into the past, which
// would make every wait return at once. `d` is never negative.
SteadyTime SaturatingAdd(SteadyTime t, SteadyClock::duration d) {
  if (t > SteadyTime::max() - d) return SteadyTime::max();
  return t + d;
}

}  // namespace

Ticker::Ticker(std::chrono::milliseconds period, SteadyTime start)
    : period_(period), start_(start), next_(SaturatingAdd(start, period)) {}

SteadyTime Ticker::NextTick(SteadyTime now) {
  if (now < next_) {
    const SteadyTime tick = next_;
    next_ = SaturatingAdd(next_, period_);
    return tick;
  }
  // At least one tick fell while nobody waited: it is held and delivered now;
  // the next one is the first scheduled moment after now.
  const auto elapsed = now - start_;
  next_ = SaturatingAdd(start_ + (elapsed - elapsed % period_), period_);
  return now;
}

void Ticker::Wait() { std::this_thread::sleep_until(NextTick(SteadyClock::now())); }

void Ticker::Wait(const std::function<void(SteadyTime)>& sleep_until) {
  sleep_until(NextTick(SteadyClock::now()));
}

}  // namespace orvel
