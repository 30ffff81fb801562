// Host name lookups bounded by a deadline. getaddrinfo cannot be stopped:
// with silent name servers it returns only after glibc's own timeouts (about
// 30 s with three of them). So each lookup runs on a detached thread of its
// own while the caller waits until its deadline; a lookup that answers later
// is harmless, and its answer is kept for the next dial to the same host and
// port, which uses it once instead of asking again: with a dead first name
// server every answer comes just after glibc's 5-s timeout, past a 5-s bound.
//
// Safe from any thread. One NameLookups serves the dials to one server, so
// that lookups still running count against one cap; lookup threads hold what
// they share with it by std::shared_ptr and may outlive it.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/descriptor.h"

namespace orvel {

// One address getaddrinfo gave, ready for socket() and connect().
struct SocketAddress {
  int family = 0;
  int socktype = 0;
  int protocol = 0;
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// What getaddrinfo said: `rc` is its return code, `sys_errno` the errno
// that goes with EAI_SYSTEM.
struct LookupAnswer {
  int rc = 0;
  int sys_errno = 0;
  std::vector<SocketAddress> addresses;
};

// getaddrinfo for TCP, with `host` empty for the local machine and `flags`
// added to AI_NUMERICSERV (AI_NUMERICHOST: no lookup at all).
LookupAnswer SystemLookup(const std::string& host, uint16_t port, int flags);

class NameLookups {
 public:
  // Runs on a lookup thread; SystemLookup by default, a stand-in in tests.
  using Resolver = std::function<LookupAnswer(const std::string& host, uint16_t port)>;

  // Lookups still running beyond this fail the next one at once, so that
  // threads cannot pile up behind silent name servers.
  static constexpr int kMaxInFlight = 4;
  // How long a late answer waits for the next dial.
  static constexpr std::chrono::seconds kKeepLateAnswer{60};

  // Whatever is null takes the real thing: SystemLookup, the steady clock.
  explicit NameLookups(Resolver resolver = nullptr, std::function<SteadyTime()> now = nullptr);
  NameLookups(const NameLookups&) = delete;
  NameLookups& operator=(const NameLookups&) = delete;

  // The addresses of `host` (empty: the local machine) for TCP `port`, in
  // getaddrinfo's order, before `deadline`. An IP address needs no lookup.
  // Errors read like "dial tcp: lookup example.net: i/o timeout".
  bool Resolve(const std::string& host, uint16_t port, SteadyTime deadline,
               std::vector<SocketAddress>* out, std::string* err);

  // Lookups whose threads have not ended yet.
  int InFlight() const;

 private:
  struct Shared;
  const std::shared_ptr<Shared> shared_;
};

}  // namespace orvel
