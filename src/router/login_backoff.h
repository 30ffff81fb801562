// When the router client may send a login again after the router refused
// one. Routers lock an account after a few wrong passwords, so a refused login
// is not repeated at once: the first refusal of a streak holds logins back for
// a minute, each further one doubles the wait up to a ceiling, and an accepted
// login ends the streak. Times come from the caller's steady clock, so tests
// need no sleeping. Not thread-safe: the router client guards it.
#pragma once

#include <chrono>
#include <functional>

#include "platform/steady_clock.h"

namespace orvel {

// The steady clock as the router client reads it; tests put their own in.
using SteadyNow = std::function<SteadyTime()>;

class LoginBackoff {
 public:
  static constexpr std::chrono::seconds kFirstWait{60};
  // Long enough to spare a locked account, short enough that an admin who
  // puts the right password back sees figures again within the quarter hour.
  static constexpr std::chrono::seconds kLongestWait = std::chrono::minutes(15);

  // Whether a login may be sent at `now`.
  bool MayTry(SteadyTime now) const;
  // A refusal answered at `now`; true when it opens a streak, which is the
  // one refusal to tell the admin about.
  bool Refused(SteadyTime now);
  // An accepted login: the next refusal opens a new streak.
  void Accepted();

  // The wait that the latest refusal began; zero outside a streak.
  std::chrono::seconds Wait() const { return wait_; }

 private:
  bool refusing_ = false;
  std::chrono::seconds wait_{0};
  SteadyTime until_{};
};

}  // namespace orvel
