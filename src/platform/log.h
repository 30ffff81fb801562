// The process-wide logger. Every line goes to standard error in one write,
// under the logger's own lock, as "YYYY/MM/DD HH:MM:SS message\n" in local
// time. Callable from any thread.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <string_view>

namespace orvel {

// Writes one line; a line feed is added unless the message ends with one.
// Control, invisible and direction-changing characters and bytes outside
// valid UTF-8 in the message are escaped as QuoteString's bare form does.
void Log(std::string_view message);

// Writes `text` to standard error as it is, retrying interrupted writes; for
// the usage listing and option errors, which are not log lines.
void WriteStderr(std::string_view text);

// `when` in local time as log lines begin: "YYYY/MM/DD HH:MM:SS".
std::string LocalTimeText(time_t when);

// The line as Log would write it at the given local time, for tests.
std::string FormatLogLine(std::string_view message, const struct tm& local_time);

// Sends whole lines to `sink` instead of standard error; an empty function
// restores standard error. Tests only.
void SetLogSinkForTesting(std::function<void(std::string_view line)> sink);

}  // namespace orvel
