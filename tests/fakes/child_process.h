// Runs a program for a test: captures its standard output and error, sends it
// signals, waits for it with a bound, and kills it if the test forgets. All
// methods may be called from the test thread while the output is gathered on
// threads of its own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/mutex.h"

namespace orvel::fakes {

class ChildProcess {
 public:
  // Starts `argv[0]` with the arguments, and `env` ("NAME=value" each) added
  // to the environment, replacing inherited variables of the same names.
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

  std::string Stdout() const EXCLUDES(mu_);
  // What standard output received after its first `offset` bytes.
  std::string StdoutFrom(size_t offset) const EXCLUDES(mu_);
  std::string Stderr() const EXCLUDES(mu_);
  // What standard error received after its first `offset` bytes.
  std::string StderrFrom(size_t offset) const EXCLUDES(mu_);
  // Waits until standard error holds `text` (or the time runs out).
  bool WaitForStderr(std::string_view text, std::chrono::milliseconds limit) EXCLUDES(mu_);
  // Waits until standard output holds `text` (or the time runs out).
  bool WaitForStdout(std::string_view text, std::chrono::milliseconds limit) EXCLUDES(mu_);
  // How many times `text` occurs in standard error.
  int CountInStderr(std::string_view text) const EXCLUDES(mu_);

  // A loopback port that nothing listens on (at the moment of the call).
  static int UnusedLoopbackPort();

 private:
  // Appends what `fd` gives to err_ or out_ until it closes.
  void Drain(int fd, bool is_stderr) EXCLUDES(mu_);

  pid_t pid_ = -1;
  std::optional<int> status_;
  mutable Mutex mu_;
  CondVar changed_;                     // output came or a pipe closed
  int open_pipes_ GUARDED_BY(mu_) = 2;  // drains still reading
  std::string out_ GUARDED_BY(mu_);
  std::string err_ GUARDED_BY(mu_);
  std::thread out_thread_;
  std::thread err_thread_;
};

}  // namespace orvel::fakes
