#include "agent/ticker.h"

#include <thread>

namespace orvel {

Ticker::Ticker(std::chrono::milliseconds period, Clock::time_point start)
    : period_(period), start_(start), next_(start + period) {}

Ticker::Clock::time_point Ticker::NextTick(Clock::time_point now) {
  if (now < next_) {
    const Clock::time_point tick = next_;
    next_ += period_;
    return tick;
  }
  // At least one tick fell while nobody waited: it is held and delivered now;
  // the next one is the first scheduled moment after now.
  const auto elapsed = now - start_;
  const auto ticks = elapsed / period_ + 1;
  next_ = start_ + ticks * period_;
  return now;
}

void Ticker::Wait() { std::this_thread::sleep_until(NextTick(Clock::now())); }

}  // namespace orvel
