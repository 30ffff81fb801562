// Runs a program for a test: captures its standard output and error, sends it
// signals, waits for it with a bound, and kills it if the test forgets. All
// methods may be called from the test thread while the output is gathered on
// threads of its own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvel::testing {

class ChildProcess {
 public:
  // Starts `argv[0]` with the arguments, and `env` added to the environment.
  // With `merge_output`, standard error goes into the standard output pipe,
  // so that the order of the two shows.
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
               bool merge_output = false);
  ~ChildProcess();  // SIGKILL and reap when still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void Signal(int signal_number);

  // The exit status, or -signal when killed by a signal; nothing when it did
  // not end within `limit`.
  std::optional<int> Wait(std::chrono::milliseconds limit);

  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until standard error holds `text` (or the time runs out).
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds limit);
  // Waits until standard output holds `text` (or the time runs out).
  bool WaitForStdout(const std::string& text, std::chrono::milliseconds limit);
  // How many times `text` occurs in standard error.
  int CountInStderr(const std::string& text) const;

  // A loopback port that nothing listens on (at the moment of the call).
  static int UnusedLoopbackPort();

 private:
  void Drain(int fd, std::string* sink);

  pid_t pid_ = -1;
  std::optional<int> status_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  int open_pipes_ = 2;  // guarded by mu_; drains still reading
  std::string out_;
  std::string err_;
  std::thread out_thread_;
  std::thread err_thread_;
};

}  // namespace orvel::testing
