/*
 * Checks outgoing dials against real loopback listeners, then the helpers that format addresses
 * and errno values. The kernel completes a handshake for a listening socket by itself, so no test
 * accepts anything or needs a second thread. Each dialing test keeps its listener in a local,
 * because closing it would turn the dial into a refusal.
 */
#include "platform/tcp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace orvel {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// A listening socket on 127.0.0.1 that never accepts.
UniqueFd Listen(int backlog, uint16_t* port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(fd.get(), backlog), 0);
  // The port in addr was 0, so bind let the kernel choose a free one; only getsockname tells
  // which.
  EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  *port = ntohs(addr.sin_port);
  return fd;
}

int IntOption(int fd, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  EXPECT_EQ(::getsockopt(fd, level, name, &value, &len), 0);
  return value;
}

TEST(TcpSocketTest, DialedSocketIsNonBlockingWithNoDelayAndKeepAlive) {
  uint16_t port = 0;
  const UniqueFd listener = Listen(4, &port);
  UniqueFd fd;
  std::string err;
  ASSERT_TRUE(DialTcp("127.0.0.1", port, Clock::now() + milliseconds(5000), &fd, &err)) << err;
  EXPECT_NE(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(IntOption(fd.get(), IPPROTO_TCP, TCP_NODELAY), 0);
  EXPECT_NE(IntOption(fd.get(), SOL_SOCKET, SO_KEEPALIVE), 0);
  // With these values an idle connection to a vanished peer is dropped after about 15 + 9 * 15 =
  // 150 seconds.
  EXPECT_EQ(IntOption(fd.get(), IPPROTO_TCP, TCP_KEEPIDLE), 15);
  EXPECT_EQ(IntOption(fd.get(), IPPROTO_TCP, TCP_KEEPINTVL), 15);
  EXPECT_EQ(IntOption(fd.get(), IPPROTO_TCP, TCP_KEEPCNT), 9);
}

TEST(TcpSocketTest, ConnectThatGetsNoAnswerTimesOut) {
  // With the accept queue full, the kernel drops further connection requests
  // unanswered, as a host that swallows packets would.
  uint16_t port = 0;
  const UniqueFd listener = Listen(0, &port);
  std::vector<UniqueFd> fillers;
  std::string err;
  // Linux queues one connection more than the backlog, so even 0 admits the first dial. The loop
  // ends early once a dial goes unanswered.
  for (int i = 0; i < 2; ++i) {
    UniqueFd fd;
    if (!DialTcp("127.0.0.1", port, Clock::now() + milliseconds(300), &fd, &err)) break;
    fillers.push_back(std::move(fd));
  }
  const auto start = Clock::now();
  UniqueFd fd;
  EXPECT_FALSE(DialTcp("127.0.0.1", port, start + milliseconds(300), &fd, &err));
  EXPECT_EQ(err, "dial tcp 127.0.0.1:" + std::to_string(port) + ": i/o timeout");
  // The lower bound shows that the dial used its whole deadline instead of failing early; the
  // upper one leaves slack for a loaded machine.
  EXPECT_GE(Clock::now() - start, milliseconds(300));
  EXPECT_LT(Clock::now() - start, milliseconds(5000));
}

TEST(TcpSocketTest, JoinHostPortBracketsIpv6) {
  EXPECT_EQ(JoinHostPort("127.0.0.1", 80), "127.0.0.1:80");
  EXPECT_EQ(JoinHostPort("::1", 443), "[::1]:443");
  EXPECT_EQ(JoinHostPort("", 80), ":80");
}

TEST(TcpSocketTest, ErrnoTextIsLowerCase) {
  EXPECT_EQ(ErrnoText(ECONNREFUSED), "connection refused");
  EXPECT_EQ(ErrnoText(EPIPE), "broken pipe");
}

}  // namespace
}  // namespace orvel
