// TCP plumbing shared by the WebSocket client and the test servers: an owned
// descriptor, a poll() wait bounded by a deadline, and an outgoing connect
// bounded by a deadline. Free functions are safe from any thread; a UniqueFd
// belongs to one owner.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace orvel {

struct SocketAddress;  // platform/name_lookup.h

using SteadyTime = std::chrono::steady_clock::time_point;

// No deadline at all.
inline constexpr SteadyTime kNoDeadline = SteadyTime::max();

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

// Connects to the first of `addresses` (of `host`, `port`, as NameLookups
// gives them) that answers, before `deadline`. The socket comes back
// non-blocking with TCP_NODELAY and keep-alive probes (15 s idle, 15 s apart,
// 9 probes). Errors read like "dial tcp 127.0.0.1:9: connect: connection
// refused".
bool ConnectTcp(const std::vector<SocketAddress>& addresses, const std::string& host, uint16_t port,
                SteadyTime deadline, UniqueFd* out, std::string* err);

// Resolves `host` (empty: the local machine) and connects to `port` as
// ConnectTcp does, all before `deadline`: the lookup runs on a thread of its
// own that is left behind when the deadline comes first (NameLookups). For
// one-off dials; repeated dials to one server share a NameLookups instead.
bool DialTcp(const std::string& host, uint16_t port, SteadyTime deadline, UniqueFd* out,
             std::string* err);

// How long data sent on the connected socket `fd` may stay unacknowledged (or
// unsent for want of the peer's window) before the kernel gives the
// connection up and every call on it fails with "connection timed out"
// (TCP_USER_TIMEOUT). Also ends keep-alive probing: an idle connection is
// given up at the first unanswered probe older than `limit`. Zero restores
// the kernel's own retransmission limit of about 15 minutes.
void SetUnacknowledgedLimit(int fd, std::chrono::milliseconds limit);

// "host:port", with brackets around an IPv6 address.
std::string JoinHostPort(const std::string& host, uint16_t port);

// The text of an errno value in lower case, e.g. "connection refused".
std::string ErrnoText(int errnum);

}  // namespace orvel
