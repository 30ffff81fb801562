/*
 * Binds a datagram socket to a name in Linux's abstract namespace and reads whole messages from
 * it. The constructor stores the address only after the bind has succeeded, so a failure leaves
 * both the descriptor and the address empty. Both readers share one non-blocking receive: Receive
 * may wait once for a message, while Drain takes what is already queued.
 */
#include "fakes/notify_listener.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

namespace orvel::fakes {

NotifyListener::NotifyListener() {
  const std::string name =
      "orvel-test-notify-" + std::to_string(::getpid()) + "-" +
      std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Abstract: a leading zero byte, then the name without a terminator.
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  // The length must end with the last byte of the name: zero bytes count in an abstract address,
  // so passing sizeof addr would bind a different name.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  fd_.Reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd_.valid() || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    fd_.Reset();
    return;
  }
  address_ = "@" + name;
}

namespace {

std::optional<std::string> ReceiveNow(int fd) {
  char buf[4096];
  const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  // A result of 0 is an empty datagram and becomes an empty message.
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

std::optional<std::string> NotifyListener::Receive(std::chrono::milliseconds limit) {
  if (auto m = ReceiveNow(fd_.get())) return m;
  if (WaitForFd(fd_.get(), POLLIN, std::chrono::steady_clock::now() + limit) !=
      WaitResult::kReady) {
    return std::nullopt;
  }
  return ReceiveNow(fd_.get());
}

std::vector<std::string> NotifyListener::Drain() {
  std::vector<std::string> messages;
  while (auto m = ReceiveNow(fd_.get())) messages.push_back(std::move(*m));
  return messages;
}

}  // namespace orvel::fakes
