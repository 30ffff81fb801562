/*
 * Turns a message and its details into one stamped, escaped line and hands it to the installed
 * sink or to standard error. The logging calls meet in WriteLine, which builds the text first and
 * takes the process-wide lock just for the output. Start-up errors and plain standard error text
 * skip the stamp, the sink and that lock.
 */
#include "platform/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <ctime>

#include "platform/mutex.h"
#include "platform/quote.h"

namespace orvel {
namespace {

// The logger's own lock keeps lines whole across threads.
struct Logger {
  Mutex mu;
  std::function<void(std::string_view)> sink GUARDED_BY(mu);
  // Set once at start-up, before any other thread logs.
  std::atomic<bool> journal{false};
};

Logger& TheLogger() {
  static Logger logger;
  return logger;
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to report a broken stderr
    // A write may take part of the data: if 4 of 10 bytes went out, the next pass sends the other
    // 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
}

std::string TimeText(const struct tm& t) {
  // Six ints of up to 11 characters, five separators and the NUL need 72 bytes, so even
  // out-of-range fields are not cut.
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d", t.tm_year + 1900,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  return stamp;
}

std::string PriorityPrefix(LogPriority priority) {
  return "<" + std::to_string(static_cast<int>(priority)) + ">";
}

void WriteLine(std::string_view message, LogPriority priority) {
  const time_t now = ::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  Logger& logger = TheLogger();
  std::string line = FormatLogLine(message, local);
  // Inserted after formatting, because the priority counts only at the very start of the line,
  // before the stamp.
  if (logger.journal.load(std::memory_order_relaxed)) line.insert(0, PriorityPrefix(priority));
  MutexLock lock(logger.mu);
  if (logger.sink) {
    // Runs with the lock held, and the lock is not recursive: a sink must not log or call
    // SetLogSink.
    logger.sink(line);
  } else {
    WriteAll(STDERR_FILENO, line);
  }
}

}  // namespace

// Without a "%s", find gives npos and substr returns the whole format.
std::string_view LogMessage::Prefix() const { return format.substr(0, format.find("%s")); }

std::string LogMessage::Format(std::initializer_list<std::string_view> details) const {
  std::string text;
  auto detail = details.begin();
  std::string_view rest = format;
  for (size_t at = rest.find("%s"); at != std::string_view::npos; at = rest.find("%s")) {
    text.append(rest.substr(0, at));
    // The search covers the format alone, so a "%s" inside a detail stays as text; surplus details
    // are dropped.
    if (detail != details.end()) text.append(*detail++);
    rest.remove_prefix(at + 2);
  }
  text.append(rest);
  return text;
}

void Log(const LogMessage& message, std::initializer_list<std::string_view> details) {
  WriteLine(message.Format(details), message.priority);
}

void Log(const LogMessage& message, LogPriority priority,
         std::initializer_list<std::string_view> details) {
  WriteLine(message.Format(details), priority);
}

void LogAs(const LogMessage& message, std::string_view text) { WriteLine(text, message.priority); }

void LogText(std::string_view text, LogPriority priority) { WriteLine(text, priority); }

std::string LocalTimeText(time_t when) {
  struct tm local {};
  ::localtime_r(&when, &local);
  return TimeText(local);
}

std::string FormatLogLine(std::string_view message, const struct tm& t) {
  // Messages carry texts from peers and URLs: escaped here, whatever the
  // caller did, so that none can forge a line or drive the terminal.
  if (message.ends_with('\n')) message.remove_suffix(1);
  std::string line = TimeText(t);
  line.push_back(' ');
  line.append(QuoteString(message, QuoteStyle::kBare));
  line.push_back('\n');
  return line;
}

void WriteStderr(std::string_view text) { WriteAll(STDERR_FILENO, text); }

void WriteStartupError(std::string_view text) {
  std::string out(text);
  if (!out.ends_with('\n')) out.push_back('\n');
  if (TheLogger().journal.load(std::memory_order_relaxed)) {
    out.insert(0, PriorityPrefix(LogPriority::kError));
  }
  WriteAll(STDERR_FILENO, out);
}

bool StderrIsJournal(const char* journal_stream) {
  if (journal_stream == nullptr) return false;
  uintmax_t device = 0, inode = 0;
  // Filled by a character after the inode: "8:123" converts 2 fields, "8:123x" 3 and "123" 1, so
  // just the first passes.
  char end = 0;
  // systemd writes "DEVICE:INODE" in decimal; anything else is not its.
  if (std::sscanf(journal_stream, "%" SCNuMAX ":%" SCNuMAX "%c", &device, &inode, &end) != 2) {
    return false;
  }
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) return false;
  return static_cast<uintmax_t>(st.st_dev) == device && static_cast<uintmax_t>(st.st_ino) == inode;
}

void SetJournalPriorities(bool on) { TheLogger().journal.store(on); }

void SetLogSink(std::function<void(std::string_view line)> sink) {
  Logger& logger = TheLogger();
  // Waits for a line being written, so once this returns the old sink is not called again and its
  // captures may go.
  MutexLock lock(logger.mu);
  logger.sink = std::move(sink);
}

}  // namespace orvel
