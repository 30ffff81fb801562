#include "platform/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "platform/mutex.h"
#include "platform/quote.h"

namespace orvel {
namespace {

// The logger's own lock keeps lines whole across threads.
struct Logger {
  Mutex mu;
  std::function<void(std::string_view)> sink GUARDED_BY(mu);  // tests only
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
    data.remove_prefix(static_cast<size_t>(n));
  }
}

std::string TimeText(const struct tm& t) {
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d", t.tm_year + 1900,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  return stamp;
}

}  // namespace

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

void Log(std::string_view message) {
  const time_t now = ::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  const std::string line = FormatLogLine(message, local);
  Logger& logger = TheLogger();
  MutexLock lock(logger.mu);
  if (logger.sink) {
    logger.sink(line);
  } else {
    WriteAll(STDERR_FILENO, line);
  }
}

void WriteStderr(std::string_view text) { WriteAll(STDERR_FILENO, text); }

void SetLogSinkForTesting(std::function<void(std::string_view line)> sink) {
  Logger& logger = TheLogger();
  MutexLock lock(logger.mu);
  logger.sink = std::move(sink);
}

}  // namespace orvel
