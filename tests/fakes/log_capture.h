// Collects the process log for the lifetime of the object, for tests.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace orvel::testing {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Whole lines as written, time stamp and line feed included.
  std::vector<std::string> Lines() const;
  // Messages without the time stamp and the line feed.
  std::vector<std::string> Messages() const;
  // Messages that start with `prefix`.
  std::vector<std::string> MessagesStartingWith(const std::string& prefix) const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace orvel::testing
