/*
 * Puts a sink into the process log that appends each line to a vector, and takes it out again on
 * destruction. The sink, Lines and Clear share lines_ under mu_; the Messages functions work on
 * the copy that Lines returns and hold no lock.
 */
#include "fakes/log_capture.h"

#include "platform/log.h"

namespace orvel::fakes {

LogCapture::LogCapture() {
  SetLogSink([this](std::string_view line) {
    MutexLock lock(mu_);
    lines_.emplace_back(line);
  });
}

LogCapture::~LogCapture() { SetLogSink(nullptr); }

std::vector<std::string> LogCapture::Lines() const {
  MutexLock lock(mu_);
  return lines_;
}

std::vector<std::string> LogCapture::Messages() const {
  std::vector<std::string> out;
  // "YYYY/MM/DD HH:MM:SS " is 20 bytes.
  for (const std::string& line : Lines()) {
    // A line under 20 bytes is kept whole, as substr throws when it starts past the end.
    std::string m = line.size() >= 20 ? line.substr(20) : line;
    if (!m.empty() && m.back() == '\n') m.pop_back();
    out.push_back(m);
  }
  return out;
}

std::vector<std::string> LogCapture::MessagesStartingWith(std::string_view prefix) const {
  std::vector<std::string> out;
  for (const std::string& m : Messages()) {
    if (m.starts_with(prefix)) out.push_back(m);
  }
  return out;
}

void LogCapture::Clear() {
  MutexLock lock(mu_);
  lines_.clear();
}

}  // namespace orvel::fakes
