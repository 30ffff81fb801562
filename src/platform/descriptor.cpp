/*
 * Moves and closes owned descriptors, waits on one with poll until a deadline, and words errno
 * values.
 */
#include "platform/descriptor.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <system_error>

#include "platform/ascii.h"

namespace orvel {
namespace {

std::string LowerFirst(std::string text) {
  if (!text.empty()) text[0] = AsciiLower(text[0]);
  return text;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) Reset(other.Release());
  return *this;
}

int UniqueFd::Release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::Reset(int fd) {
  // A descriptor already held must not be passed in: it would be closed, then kept.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

WaitResult WaitForFd(int fd, short events, SteadyTime deadline) {
  for (;;) {
    int timeout_ms = -1;
    if (deadline != kNoDeadline) {
      const auto now = SteadyClock::now();
      // A deadline already past gives kTimeout without polling, even if the descriptor is ready.
      if (now >= deadline) return WaitResult::kTimeout;
      // Round up so that a wake-up never comes before the deadline.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      // poll takes an int, so a longer wait is cut to INT_MAX ms and the loop waits again.
      timeout_ms = static_cast<int>(std::min<int64_t>(left, INT_MAX));
    }
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, timeout_ms);
    if (n > 0) return WaitResult::kReady;
    // After EINTR or a poll timeout the loop recomputes the time left, so signals don't extend the
    // deadline.
    if (n < 0 && errno != EINTR) return WaitResult::kError;
  }
}

std::string ErrnoText(int errnum) { return LowerFirst(std::system_category().message(errnum)); }

}  // namespace orvel
