#include "agent/ticker.h"

#include <thread>

namespace orvel {
namespace {

// An interval of centuries is a valid option: its ticks lie beyond the
// clock's range and stay at its end instead of wrapping into the past, which
// would make every wait return at once. `d` is never negative.
Ticker::Clock::time_point SaturatingAdd(Ticker::Clock::time_point t, Ticker::Clock::duration d) {
  if (t > Ticker::Clock::time_point::max() - d) return Ticker::Clock::time_point::max();
  return t + d;
}

}  // namespace

Ticker::Ticker(std::chrono::milliseconds period, Clock::time_point start)
    : period_(period), start_(start), next_(SaturatingAdd(start, period)) {}

Ticker::Clock::time_point Ticker::NextTick(Clock::time_point now) {
  if (now < next_) {
    const Clock::time_point tick = next_;
    next_ = SaturatingAdd(next_, period_);
    return tick;
  }
  // At least one tick fell while nobody waited: it is held and delivered now;
  // the next one is the first scheduled moment after now.
  const auto elapsed = now - start_;
  next_ = SaturatingAdd(start_ + (elapsed - elapsed % period_), period_);
  return now;
}

void Ticker::Wait() { std::this_thread::sleep_until(NextTick(Clock::now())); }

void Ticker::Wait(const std::function<void(Clock::time_point)>& sleep_until) {
  sleep_until(NextTick(Clock::now()));
}

}  // namespace orvel
