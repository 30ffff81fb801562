/*
 * Builds the line that blames the system clock for a certificate refused over its dates, and gives
 * it at most once per streak: AfterFailure sets said_, AfterSuccess clears it.
 */
#include "net/wrong_clock.h"

#include <ctime>
#include <utility>

#include "platform/log.h"

#ifndef ORVEL_BUILD_DAY
#error "ORVEL_BUILD_DAY (Unix seconds) comes from CMakeLists.txt"
#endif

namespace orvel {
int64_t BuildDayUnix() { return ORVEL_BUILD_DAY; }

std::string WrongClockLine(int64_t now, int64_t built) {
  if (now >= built) return "";
  // The day as the build's time zone (UTC) had it.
  const time_t built_time = static_cast<time_t>(built);
  struct tm day {};
  ::gmtime_r(&built_time, &day);
  // "2026/12/17" takes 10 characters and a terminator, so 16 bytes hold it.
  char text[16];
  std::strftime(text, sizeof text, "%Y/%m/%d", &day);
  return kWrongClock.Format({LocalTimeText(static_cast<time_t>(now)), text});
}

WrongClockNotice::WrongClockNotice(std::function<int64_t()> now_unix, int64_t built)
    : now_unix_(now_unix ? std::move(now_unix)
                         : [] { return static_cast<int64_t>(std::time(nullptr)); }),
      built_(built) {}

std::string WrongClockNotice::AfterFailure(bool certificate_dates) {
  if (!certificate_dates) return "";
  // Runs before the lock, so the caller's clock function is not called with mu_ held.
  std::string line = WrongClockLine(now_unix_(), built_);
  MutexLock lock(mu_);
  // An empty line leaves said_ unset, so a later failure in the streak can still report.
  if (line.empty() || said_) return "";
  said_ = true;
  return line;
}

void WrongClockNotice::Tell(bool certificate_dates) {
  if (const std::string line = AfterFailure(certificate_dates); !line.empty()) {
    LogAs(kWrongClock, line);
  }
}

void WrongClockNotice::AfterSuccess() {
  MutexLock lock(mu_);
  said_ = false;
}

}  // namespace orvel
