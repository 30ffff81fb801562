// The service manager's notification protocol (systemd's NOTIFY_SOCKET): each
// message is one datagram to the AF_UNIX socket that the environment names, a
// path or, after "@", a name in the abstract namespace. Without NOTIFY_SOCKET
// the notifier is off: it sends nothing and makes no system call.
//
// Send may be called from any thread at once: each message is one sendto()
// that never waits (a full queue drops it). Owns its socket.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <string_view>

#include "platform/descriptor.h"
#include "platform/env_lookup.h"

namespace orvel {

class ServiceNotifier {
 public:
  // Off.
  ServiceNotifier() = default;
  // From NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID as `getenv` reads
  // them. An address that is neither an absolute path nor "@name" leaves it
  // off; the watchdog counts only when WATCHDOG_PID is absent or names
  // `own_pid`.
  ServiceNotifier(const EnvLookup& getenv, int own_pid);
  ServiceNotifier(ServiceNotifier&&) = default;
  ServiceNotifier& operator=(ServiceNotifier&&) = default;

  bool enabled() const { return fd_.valid(); }
  // How often the manager expects WATCHDOG=1 at the latest; zero when it
  // expects none.
  std::chrono::microseconds watchdog() const { return watchdog_; }

  // Sends `state`, lines of NAME=value such as "READY=1\nSTATUS=up"; false
  // when it could not go (or the notifier is off).
  bool Send(std::string_view state) const;

 private:
  UniqueFd fd_;
  sockaddr_un addr_{};
  socklen_t addr_len_ = 0;
  std::chrono::microseconds watchdog_{0};
};

}  // namespace orvel
