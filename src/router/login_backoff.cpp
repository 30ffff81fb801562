#include "router/login_backoff.h"

#include <algorithm>

namespace orvel {

bool LoginBackoff::MayTry(SteadyTime now) const { return !refusing_ || now >= until_; }

bool LoginBackoff::Refused(SteadyTime now) {
  const bool opens = !refusing_;
  wait_ = opens ? kFirstWait : std::min(wait_ * 2, kLongestWait);
  refusing_ = true;
  until_ = now + wait_;
  return opens;
}

void LoginBackoff::Accepted() {
  // MayTry ignores until_ while this is false, so it needs no reset.
  refusing_ = false;
  wait_ = std::chrono::seconds(0);
}

}  // namespace orvel
