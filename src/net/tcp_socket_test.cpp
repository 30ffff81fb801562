#include "net/tcp_socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>

#include "fakes/silent_peer.h"
#include "sim/loopback_listener.h"

namespace orvel {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

int IntOption(int fd, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  EXPECT_EQ(::getsockopt(fd, level, name, &value, &len), 0);
  return value;
}

// A socket dialled to a listener of the test's own, which `listener` keeps.
UniqueFd DialLoopback(UniqueFd* listener) {
  uint16_t port = 0;
  std::string err;
  *listener = sim::ListenOnLoopback(0, 0, sim::kListenBacklog, &port, &err);
  EXPECT_TRUE(listener->valid()) << err;
  UniqueFd fd;
  EXPECT_TRUE(DialTcp("127.0.0.1", port, Clock::now() + seconds(5), &fd, &err)) << err;
  return fd;
}

TEST(TcpSocketTest, DialedSocketIsNonBlockingWithNoDelayAndKeepAlive) {
  UniqueFd listener;
  const UniqueFd fd = DialLoopback(&listener);
  ASSERT_TRUE(fd.valid());
  EXPECT_NE(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(IntOption(fd.get(), IPPROTO_TCP, TCP_NODELAY), 0);
  EXPECT_NE(IntOption(fd.get(), SOL_SOCKET, SO_KEEPALIVE), 0);
  EXPECT_EQ(IntOption(fd.get(), IPPROTO_TCP, TCP_KEEPIDLE), 15);
  EXPECT_EQ(IntOption(fd.get(), IPPROTO_TCP, TCP_KEEPINTVL), 15);
  EXPECT_EQ(IntOption(fd.get(), IPPROTO_TCP, TCP_KEEPCNT), 9);
}

// The silent-link bounds rest on TCP_USER_TIMEOUT; read back from the
// socket, so that a setting that never reaches the kernel fails here and not
// only in the root-only network fault suite.
TEST(TcpSocketTest, UnacknowledgedLimitReachesTheKernel) {
  UniqueFd listener;
  const UniqueFd fd = DialLoopback(&listener);
  ASSERT_TRUE(fd.valid());
  EXPECT_EQ(IntOption(fd.get(), IPPROTO_TCP, TCP_USER_TIMEOUT), 0) << "the kernel's own at first";
  for (const milliseconds limit : {milliseconds(20000), milliseconds(5000), milliseconds(1)}) {
    SetUnacknowledgedLimit(fd.get(), limit);
    EXPECT_EQ(IntOption(fd.get(), IPPROTO_TCP, TCP_USER_TIMEOUT), limit.count());
  }
  SetUnacknowledgedLimit(fd.get(), milliseconds(0));
  EXPECT_EQ(IntOption(fd.get(), IPPROTO_TCP, TCP_USER_TIMEOUT), 0);
}

TEST(TcpSocketTest, ConnectThatGetsNoAnswerTimesOut) {
  // With the accept queue full, the kernel drops further connection requests
  // unanswered, as a host that swallows packets would.
  const fakes::SilentPeer peer(fakes::SilentPeer::Mode::kSynUnanswered);
  const uint16_t port = peer.port();
  ASSERT_NE(port, 0);
  std::string err;
  const auto start = Clock::now();
  UniqueFd fd;
  EXPECT_FALSE(DialTcp("127.0.0.1", port, start + milliseconds(300), &fd, &err));
  EXPECT_EQ(err, "dial tcp 127.0.0.1:" + std::to_string(port) + ": i/o timeout");
  EXPECT_GE(Clock::now() - start, milliseconds(300));
  EXPECT_LT(Clock::now() - start, seconds(5));
}

TEST(TcpSocketTest, ErrnoTextIsLowerCase) {
  EXPECT_EQ(ErrnoText(ECONNREFUSED), "connection refused");
  EXPECT_EQ(ErrnoText(EPIPE), "broken pipe");
}

}  // namespace
}  // namespace orvel
