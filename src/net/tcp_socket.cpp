/*
 * Opens outgoing TCP connections within a deadline and sets the options that reveal a dead peer.
 * DialTcp resolves a name and hands the addresses to ConnectTcp, which tries them in order through
 * ConnectOne and stops at the first success. No state is shared between calls: the new descriptor
 * sits in a local UniqueFd and reaches the caller only once connected, so a failed attempt closes
 * its own socket.
 */
#include "net/tcp_socket.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

#include "net/name_lookup.h"
#include "platform/ascii.h"
#include "platform/url.h"

namespace orvel {
namespace {

std::string NumericHost(const sockaddr* sa, socklen_t len) {
  char host[NI_MAXHOST];
  if (::getnameinfo(sa, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) return "?";
  return host;
}

void SetOption(int fd, int level, int name, int value) {
  // Failures leave a usable socket with default behaviour; nothing to report.
  (void)::setsockopt(fd, level, name, &value, sizeof value);
}

// One connect on one address; on failure *err holds the reason after
// "dial tcp <addr>: ".
bool ConnectOne(const SocketAddress& a, SteadyTime deadline, UniqueFd* out, std::string* err) {
  UniqueFd fd(::socket(a.family, a.socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a.protocol));
  if (!fd.valid()) {
    *err = "socket: " + ErrnoText(errno);
    return false;
  }
  SetOption(fd.get(), IPPROTO_TCP, TCP_NODELAY, 1);
  SetOption(fd.get(), SOL_SOCKET, SO_KEEPALIVE, 1);
  SetOption(fd.get(), IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(kKeepAliveIdle.count()));
  SetOption(fd.get(), IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(kKeepAliveInterval.count()));
  SetOption(fd.get(), IPPROTO_TCP, TCP_KEEPCNT, kKeepAliveProbes);

  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a.addr), a.len) != 0) {
    // An interrupted connect carries on in the kernel just as one in progress does, so both wait
    // below; calling connect again would not restart it.
    if (errno != EINPROGRESS && errno != EINTR) {
      *err = "connect: " + ErrnoText(errno);
      return false;
    }
    switch (WaitForFd(fd.get(), POLLOUT, deadline)) {
      case WaitResult::kReady:
        break;
      case WaitResult::kTimeout:
        *err = "i/o timeout";
        return false;
      case WaitResult::kError:
        *err = "poll: " + ErrnoText(errno);
        return false;
    }
    // Writability says only that the attempt has ended, not how. SO_ERROR holds the outcome, for
    // example ECONNREFUSED, and zero means connected.
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) so_error = errno;
    if (so_error != 0) {
      *err = "connect: " + ErrnoText(so_error);
      return false;
    }
  }
  *out = std::move(fd);
  return true;
}

}  // namespace

bool ConnectTcp(const std::vector<SocketAddress>& addresses, const std::string& host, uint16_t port,
                SteadyTime deadline, UniqueFd* out, std::string* err) {
  std::string first_error;
  for (size_t i = 0; i < addresses.size(); ++i) {
    // Later addresses keep a fair share of the time left, so one address that
    // swallows packets cannot use up the whole attempt.
    SteadyTime until = deadline;
    if (deadline != kNoDeadline) {
      const auto now = SteadyClock::now();
      // The share is worked out anew for each address: with 9 s left and three addresses the first
      // gets 3 s; if it is refused at once, the second gets about 4.5 s, and the last gets all
      // that remains.
      if (now < deadline) until = now + (deadline - now) / static_cast<int>(addresses.size() - i);
    }
    const SocketAddress& a = addresses[i];
    std::string reason;
    if (ConnectOne(a, until, out, &reason)) return true;
    // Later failures are dropped, so the caller sees why the first address in the list failed.
    if (first_error.empty()) {
      first_error =
          "dial tcp " +
          JoinHostPort(NumericHost(reinterpret_cast<const sockaddr*>(&a.addr), a.len), port) +
          ": " + reason;
    }
    if (deadline != kNoDeadline && SteadyClock::now() >= deadline) break;
  }
  *err =
      first_error.empty() ? "dial tcp " + JoinHostPort(host, port) + ": no address" : first_error;
  return false;
}

bool DialTcp(const std::string& host, uint16_t port, SteadyTime deadline, UniqueFd* out,
             std::string* err) {
  NameLookups lookups;
  std::vector<SocketAddress> addresses;
  return lookups.Resolve(host, port, deadline, &addresses, err) &&
         ConnectTcp(addresses, host, port, deadline, out, err);
}

void SetUnacknowledgedLimit(int fd, std::chrono::milliseconds limit) {
  // Clamped before the cast, as the option is an int: a negative limit becomes 0, and one above
  // INT_MAX milliseconds (about 24.8 days) becomes INT_MAX instead of wrapping.
  const auto ms = std::clamp<std::chrono::milliseconds::rep>(limit.count(), 0, INT_MAX);
  SetOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(ms));
}

}  // namespace orvel
