// A service manager's notification socket of a test's own: a datagram socket
// in the abstract namespace, named for this process alone, whose address goes
// in NOTIFY_SOCKET. One thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "net/tcp_socket.h"

namespace orvel::fakes {

class NotifyListener {
 public:
  NotifyListener();
  bool valid() const { return fd_.valid(); }
  // "@name", as NOTIFY_SOCKET gives it.
  const std::string& address() const { return address_; }
  // The next message, if one comes by `limit`.
  std::optional<std::string> Receive(std::chrono::milliseconds limit);
  // Every message waiting now.
  std::vector<std::string> Drain();

 private:
  UniqueFd fd_;
  std::string address_;
};

}  // namespace orvel::fakes
