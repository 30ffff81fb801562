// A file descriptor owned, a wait on it bounded by a deadline, and the text
// of an errno value: what every part that holds a descriptor needs (sockets,
// small files, the notification socket). A UniqueFd belongs to one owner;
// the free functions are safe from any thread.
#pragma once

#include <chrono>
#include <string>

#include "platform/steady_clock.h"

namespace orvel {

// Owns one file descriptor and closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release();
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

enum class WaitResult { kReady, kTimeout, kError };

// Waits until `fd` reports one of `events` (or an error or hang-up, which the
// following I/O call then reports) or `deadline` passes.
WaitResult WaitForFd(int fd, short events, SteadyTime deadline);

// The text of an errno value in lower case, e.g. "connection refused".
std::string ErrnoText(int errnum);

}  // namespace orvel
