// A certificate refused as not yet valid (or expired) while the system clock
// reads earlier than the day this agent was built: the clock is the likelier
// culprit, as on a board without a real-time clock before time is set. One
// added line says so after the failure line of its path (the router login,
// the upload, the report channel), once per streak of failures. The build's
// day comes from the build (CMake; SOURCE_DATE_EPOCH when set).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/log.h"
#include "platform/mutex.h"

namespace orvel {

// The line added after a failure line: the clock's reading as log lines show
// time, then the day of the build.
inline constexpr LogMessage kWrongClock{
    "the system clock reads %s, before this agent was built (%s): certificates look not yet "
    "valid until the clock is set",
    "the system clock reads TIME, before this agent was built (DAY): certificates look not yet "
    "valid until the clock is set",
    LogPriority::kError,
    "A certificate was refused as not yet valid or expired while the clock reads earlier than "
    "the day the agent was built: the clock is wrong, as on a board without a real-time clock "
    "before its time is set. It follows the failure line of the router login, the upload or the "
    "channel, once until that path gets through.",
    "Set the clock (an NTP server the machine reaches, timedatectl). The attempts go on by "
    "themselves and succeed once it is right; an agent that ended at start-up is restarted by "
    "the unit.",
};

// The start of the day (UTC) this agent was built, in Unix seconds.
int64_t BuildDayUnix();

// The line for a certificate refused for its dates at `now` (Unix seconds),
// or "" when the clock reads no earlier than `built`.
std::string WrongClockLine(int64_t now, int64_t built = BuildDayUnix());

// One path's streak of failed attempts. Safe from any thread.
class WrongClockNotice {
 public:
  // `now_unix` reads the system clock; time() when null.
  explicit WrongClockNotice(std::function<int64_t()> now_unix = nullptr,
                            int64_t built = BuildDayUnix());

  // After a failed attempt, `certificate_dates` telling whether the
  // certificate was refused for its dates: the line to log, or "" when the
  // clock is not to blame or the streak has had it.
  std::string AfterFailure(bool certificate_dates) EXCLUDES(mu_);
  // The same, logged as kWrongClock when there is a line.
  void Tell(bool certificate_dates) EXCLUDES(mu_);
  // After an attempt that got through: the streak ends.
  void AfterSuccess() EXCLUDES(mu_);

 private:
  const std::function<int64_t()> now_unix_;
  const int64_t built_;
  Mutex mu_;
  bool said_ GUARDED_BY(mu_) = false;
};

}  // namespace orvel
