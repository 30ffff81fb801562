#include "platform/service_notify.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "fakes/fake_env.h"
#include "fakes/notify_listener.h"

namespace orvel {
namespace {

using std::chrono::microseconds;
using std::chrono::seconds;

using Env = fakes::FakeEnv::Vars;

// The notifier reads its variables while it is made.
ServiceNotifier FromEnv(const Env& env, int pid = 4242) {
  fakes::FakeEnv fake(env);
  return ServiceNotifier(fake.Getenv(), pid);
}

// A datagram socket bound to a path in a directory of the test's own.
class PathListener {
 public:
  PathListener() {
    char dir[] = "/tmp/orvel-notify-XXXXXX";
    if (::mkdtemp(dir) == nullptr) return;
    dir_ = dir;
    path_ = dir_ + "/notify";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
    fd_.Reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fd_.Reset();
  }
  ~PathListener() {
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  const std::string& path() const { return path_; }
  std::optional<std::string> Receive() {
    if (WaitForFd(fd_.get(), POLLIN, std::chrono::steady_clock::now() + seconds(5)) !=
        WaitResult::kReady) {
      return std::nullopt;
    }
    char buf[256];
    const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    return n < 0 ? std::nullopt : std::optional<std::string>(std::string(buf, n));
  }

 private:
  std::string dir_;
  std::string path_;
  UniqueFd fd_;
};

TEST(ServiceNotifierTest, MessagesReachAPathOrAnAbstractName) {
  PathListener by_path;
  fakes::NotifyListener abstract;
  ASSERT_TRUE(abstract.valid());

  const ServiceNotifier to_path = FromEnv({{"NOTIFY_SOCKET", by_path.path()}});
  ASSERT_TRUE(to_path.enabled());
  EXPECT_TRUE(to_path.Send("READY=1\nSTATUS=up"));
  EXPECT_EQ(by_path.Receive(), "READY=1\nSTATUS=up");

  const ServiceNotifier to_abstract = FromEnv({{"NOTIFY_SOCKET", abstract.address()}});
  ASSERT_TRUE(to_abstract.enabled());
  EXPECT_TRUE(to_abstract.Send("WATCHDOG=1"));
  EXPECT_EQ(abstract.Receive(seconds(5)), "WATCHDOG=1");
}

TEST(ServiceNotifierTest, AddressesThatNameNoSocketLeaveItOff) {
  const std::string too_long = "/" + std::string(sizeof(sockaddr_un::sun_path), 'x');
  for (const std::string& address :
       {std::string(), std::string("@"), std::string("relative/notify"), std::string("notify"),
        too_long}) {
    const ServiceNotifier notifier = FromEnv({{"NOTIFY_SOCKET", address}});
    EXPECT_FALSE(notifier.enabled()) << address;
    EXPECT_FALSE(notifier.Send("READY=1")) << address;
  }
  const ServiceNotifier none = FromEnv({});
  EXPECT_FALSE(none.enabled());
  EXPECT_EQ(none.watchdog(), microseconds(0));
}

TEST(ServiceNotifierTest, WatchdogOnlyForThisProcessAndAWholeNumber) {
  struct Case {
    std::optional<std::string> usec;
    std::optional<std::string> pid;
    microseconds expected;
  };
  const Case cases[] = {
      {"60000000", std::nullopt, microseconds(60000000)},
      {"60000000", "4242", microseconds(60000000)},
      {"60000000", "4243", microseconds(0)},  // meant for another process
      {"60000000", "42x", microseconds(0)},
      {"0", std::nullopt, microseconds(0)},
      {"", std::nullopt, microseconds(0)},
      {"60s", std::nullopt, microseconds(0)},
      {"-5", std::nullopt, microseconds(0)},
      {"99999999999999999999999", std::nullopt, microseconds(0)},
      {std::nullopt, "4242", microseconds(0)},
  };
  fakes::NotifyListener listener;
  for (const Case& c : cases) {
    Env env = {{"NOTIFY_SOCKET", listener.address()}};
    if (c.usec) env["WATCHDOG_USEC"] = *c.usec;
    if (c.pid) env["WATCHDOG_PID"] = *c.pid;
    EXPECT_EQ(FromEnv(env).watchdog(), c.expected)
        << c.usec.value_or("(unset)") << " pid " << c.pid.value_or("(unset)");
  }
}

// A manager that does not read must never hold the agent: a full queue
// drops the message instead.
TEST(ServiceNotifierTest, SendNeverWaitsForAFullQueue) {
  auto never_read = std::make_unique<fakes::NotifyListener>();
  const ServiceNotifier notifier = FromEnv({{"NOTIFY_SOCKET", never_read->address()}});
  auto sending = std::async(std::launch::async, [&notifier] {
    int dropped = 0;
    for (int i = 0; i < 5000; ++i) dropped += notifier.Send("WATCHDOG=1") ? 0 : 1;
    return dropped;
  });
  const bool returned = sending.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // Gone, the listener releases a sender that waits on it.
  never_read.reset();
  ASSERT_TRUE(returned) << "a send waited for the full queue";
  EXPECT_GT(sending.get(), 0);
}

}  // namespace
}  // namespace orvel
