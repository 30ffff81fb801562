// A named message as it shows in a process's standard error, where each line
// is "YYYY/MM/DD HH:MM:SS message": for the tests that search a whole log.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/log.h"

namespace orvel::fakes {

// The start of any line of `message`, with the space after the time stamp,
// so that the same text inside another message's details does not count.
inline std::string LoggedStart(const LogMessage& message) {
  return " " + std::string(message.Prefix());
}

// One whole line of `message` with these details, up to its line feed.
inline std::string LoggedLine(const LogMessage& message,
                              std::initializer_list<std::string_view> details = {}) {
  return " " + message.Format(details) + "\n";
}

}  // namespace orvel::fakes
