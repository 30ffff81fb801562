// Polling for tests whose event has no notification of their own: a count in
// a log, a flag of the code under test. Every wait is bounded.
#pragma once

#include <chrono>
#include <thread>

namespace orvel::fakes {

// Checks `done` every few milliseconds until it holds or `limit` passes;
// whether it held.
template <typename Pred>
bool WaitUntil(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace orvel::fakes
