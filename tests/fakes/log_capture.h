// Collects the process log for the lifetime of the object, for tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/mutex.h"

namespace orvel::fakes {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Whole lines as written, time stamp and line feed included.
  std::vector<std::string> Lines() const EXCLUDES(mu_);
  // Messages without the time stamp and the line feed.
  std::vector<std::string> Messages() const;
  // Messages that start with `prefix`.
  std::vector<std::string> MessagesStartingWith(std::string_view prefix) const;
  void Clear() EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

}  // namespace orvel::fakes
