/*
 * Opens the IPv4 TCP sockets that the simulated servers accept on. Bind does the shared part,
 * ListenOnAddress adds listen(), and both public paths finish by asking the kernel for the port,
 * which port 0 leaves to its choice. A failing step puts its reason in *err and gives an invalid
 * fd.
 */
#include "sim/loopback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

namespace orvel::sim {
namespace {

// A non-blocking socket bound to `address`:`port`, not yet listening.
UniqueFd Bind(const std::string& address, uint16_t port, int receive_buffer_bytes,
              std::string* err) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // Only dotted numbers pass: a name such as "localhost" is refused, as nothing is resolved here.
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
    *err = "not an IPv4 address: " + address;
    return UniqueFd();
  }
  // Setting both flags at creation leaves no moment in which another thread's fork and exec could
  // inherit the descriptor.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    *err = "socket: " + ErrnoText(errno);
    return fd;
  }
  // Lets a restarted server take its fixed port again while old connections are still in
  // TIME_WAIT.
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (receive_buffer_bytes > 0) {
    // Before listen(), so that the window starts small.
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer_bytes,
                 sizeof receive_buffer_bytes);
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    *err = "bind: " + ErrnoText(errno);
    return UniqueFd();
  }
  return fd;
}

bool ReadBoundPort(const UniqueFd& fd, uint16_t* bound_port, std::string* err) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  // The kernel fills in the address actually bound, with the port in network byte order.
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    *err = "getsockname: " + ErrnoText(errno);
    return false;
  }
  *bound_port = ntohs(addr.sin_port);
  return true;
}

}  // namespace

UniqueFd ListenOnLoopback(uint16_t port, int receive_buffer_bytes, int backlog,
                          uint16_t* bound_port, std::string* err) {
  return ListenOnAddress("127.0.0.1", port, receive_buffer_bytes, backlog, bound_port, err);
}

UniqueFd ListenOnAddress(const std::string& address, uint16_t port, int receive_buffer_bytes,
                         int backlog, uint16_t* bound_port, std::string* err) {
  UniqueFd fd = Bind(address, port, receive_buffer_bytes, err);
  // Bind has already set *err.
  if (!fd.valid()) return fd;
  if (::listen(fd.get(), backlog) != 0) {
    *err = "listen: " + ErrnoText(errno);
    return UniqueFd();
  }
  if (!ReadBoundPort(fd, bound_port, err)) return UniqueFd();
  return fd;
}

UniqueFd BindOnLoopback(uint16_t* bound_port, std::string* err) {
  // Port 0 lets the kernel pick, and a buffer size of 0 keeps the system's default.
  UniqueFd fd = Bind("127.0.0.1", 0, 0, err);
  if (!fd.valid() || !ReadBoundPort(fd, bound_port, err)) return UniqueFd();
  return fd;
}

}  // namespace orvel::sim
