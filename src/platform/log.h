// The process-wide logger. Every line goes to standard error in one write,
// under the logger's own lock, as "YYYY/MM/DD HH:MM:SS message\n" in local
// time. Callable from any thread.
//
// What the program logs is a fixed set of messages, each named once as a
// LogMessage beside the code that logs it and listed in one catalogue
// (agent/log_catalogue.h), from which the admin's table of messages is
// checked. When standard error is the journal, each line starts with its
// syslog priority as "<N>", which journald takes off and records.
#pragma once

#include <ctime>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

namespace orvel {

// Syslog priorities, as journald reads them from a "<N>" prefix.
enum class LogPriority : int { kError = 3, kWarning = 4, kInfo = 6, kDebug = 7 };

// One message the program can write: its fixed text with "%s" where each
// detail goes, and what the admin's table says of it.
struct LogMessage {
  std::string_view format;
  // The text as the table shows it, details as words in capitals.
  std::string_view shown;
  LogPriority priority;
  std::string_view meaning;  // in English
  std::string_view advice;   // what to do; empty when nothing is to be done
  // A log line with its time stamp; false for a start-up error, written as
  // it is before the program ends.
  bool stamped = true;

  // The text before the first detail: what a line of this message starts with.
  std::string_view Prefix() const;
  // The text with each "%s" replaced by the next detail, in order; a missing
  // detail leaves nothing in its place.
  std::string Format(std::initializer_list<std::string_view> details = {}) const;
};

// Writes `message` with its details; a line feed is added unless the text
// ends with one. Control, invisible and direction-changing characters and
// bytes outside valid UTF-8 are escaped as QuoteString's bare form does.
void Log(const LogMessage& message, std::initializer_list<std::string_view> details = {});
// The same at a priority that the details decide (an upload's status).
void Log(const LogMessage& message, LogPriority priority,
         std::initializer_list<std::string_view> details);

// A text that `message`.Format made earlier, at the message's priority.
void LogAs(const LogMessage& message, std::string_view text);

// A line of text that no catalogue names, at `priority`: tests and tools.
void LogText(std::string_view text, LogPriority priority = LogPriority::kInfo);

// Writes `text` to standard error as it is, retrying interrupted writes; for
// the usage listing, which is not a log line.
void WriteStderr(std::string_view text);
// Writes an error that ends the program before it runs (an option or a
// secret that cannot be used): its first line carries the error priority
// when standard error is the journal; a line feed ends it.
void WriteStartupError(std::string_view text);

// Whether standard error is the journal's stream: `journal_stream` is the
// JOURNAL_STREAM variable ("DEVICE:INODE", as systemd sets it), or null.
bool StderrIsJournal(const char* journal_stream);
// From now on, lines start with their priority ("<3>") when `on`.
void SetJournalPriorities(bool on);

// `when` in local time as log lines begin: "YYYY/MM/DD HH:MM:SS".
std::string LocalTimeText(time_t when);

// The line as Log would write it at the given local time, for tests.
std::string FormatLogLine(std::string_view message, const struct tm& local_time);

// Sends whole lines to `sink` instead of standard error; an empty function
// restores standard error. For tests, and for the check, which shows the
// lines under the step that wrote them.
void SetLogSink(std::function<void(std::string_view line)> sink);

}  // namespace orvel
