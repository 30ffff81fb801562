// The built agent as a service manager sees it: a notification socket of the
// test's own named in NOTIFY_SOCKET, with WATCHDOG_USEC set, and the router
// and server fakes on 127.0.0.1. READY=1 only after the start-up login,
// WATCHDOG=1 while the reporting loop runs and none once it is stuck,
// STOPPING=1 on SIGTERM.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>

#include "agent_command.h"
#include "fakes/child_process.h"
#include "fakes/notify_listener.h"
#include "fakes/wait_until.h"
#include "sim/fake_router.h"
#include "sim/sim_vantle_server.h"

namespace orvel {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

constexpr auto kMessageWait = 20s;

// The router, the server, the notification socket and the agent of a test.
class WatchdogRig {
 public:
  WatchdogRig() {
    router_.SetOverride([this](const sim::RouterRequest& req) -> std::optional<sim::RouterReply> {
      if (!hold_.load() || req.path != "/Action/call") return std::nullopt;
      held_.fetch_add(1);
      // Answered only when the router stops, at the end of the test.
      return sim::RouterReply{200, R"({"Result":30000})", {}, std::chrono::hours(1)};
    });
  }

  bool Start(const std::vector<std::string>& agent_args, const std::string& watchdog_usec) {
    std::string err;
    if (!listener_.valid() || !router_.Start() || !server_.Start(&err)) return false;
    std::vector<std::string> args = {"-orvel-url",      router_.BaseURL(), "-server",
                                     server_.BaseURL(), "-interval",       "0.2"};
    args.insert(args.end(), agent_args.begin(), agent_args.end());
    agent_ = std::make_unique<fakes::ChildProcess>(
        fakes::AgentArgv(args), std::vector<std::string>{"NOTIFY_SOCKET=" + listener_.address(),
                                                         "WATCHDOG_USEC=" + watchdog_usec});
    return agent_->started();
  }

  // Router calls from now on get no answer.
  void HoldRouterCalls() { hold_.store(true); }
  int held_calls() const { return held_.load(); }

  fakes::NotifyListener& listener() { return listener_; }
  fakes::ChildProcess& agent() { return *agent_; }

 private:
  std::atomic<bool> hold_{false};
  std::atomic<int> held_{0};
  sim::FakeRouter router_;
  sim::SimVantleServer server_{sim::SimVantleServer::Options(),
                               [](sim::SimEvent, const std::string&) {}};
  fakes::NotifyListener listener_;
  std::unique_ptr<fakes::ChildProcess> agent_;
};

// Waits for a message that begins with `prefix`, skipping others; the
// message, or nothing.
std::optional<std::string> AwaitMessage(fakes::NotifyListener& listener,
                                        const std::string& prefix) {
  const auto end = std::chrono::steady_clock::now() + kMessageWait;
  while (std::chrono::steady_clock::now() < end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    std::optional<std::string> m = listener.Receive(left);
    if (m && m->rfind(prefix, 0) == 0) return m;
  }
  return std::nullopt;
}

TEST(WatchdogTest, PingsWhileTheLoopRunsAndNoneOnceItIsStuck) {
  WatchdogRig rig;
  // No limit on router calls: a router that never answers holds the loop.
  ASSERT_TRUE(rig.Start({"-timeout", "0"}, "60000000"));
  const std::optional<std::string> ready = rig.listener().Receive(kMessageWait);
  ASSERT_TRUE(ready) << rig.agent().Stderr();
  EXPECT_THAT(*ready, StartsWith("READY=1\nSTATUS="));

  std::string status;
  for (int i = 0; i < 3; ++i) {
    const std::optional<std::string> ping = AwaitMessage(rig.listener(), "WATCHDOG=1\n");
    ASSERT_TRUE(ping) << rig.agent().Stderr();
    status = *ping;
  }
  EXPECT_THAT(status, HasSubstr("STATUS=router answering, channel up, last sample sent 20"));

  rig.HoldRouterCalls();
  ASSERT_TRUE(fakes::WaitUntil([&] { return rig.held_calls() >= 1; }));
  // What the agent sent before its call got stuck is here by now.
  rig.listener().Drain();
  // A healthy loop pings every second here; a stuck one must stay silent
  // for the manager to restart it.
  const std::optional<std::string> late = rig.listener().Receive(5s);
  EXPECT_FALSE(late) << "sent while stuck: " << *late;

  rig.agent().Signal(SIGTERM);
  EXPECT_EQ(rig.listener().Receive(kMessageWait), "STOPPING=1");
  EXPECT_EQ(rig.agent().Wait(10s), 0);
}

struct ReadyCase {
  std::string name;
  std::vector<std::string> agent_args;
  std::string watchdog_usec;
  // The READY=1 message up to its status; none when the agent ends before.
  std::optional<std::string> ready;
  // Then its only message: why it ends.
  std::string ended_status{};
};

void PrintTo(const ReadyCase& c, std::ostream* os) { *os << c.name; }

class WatchdogReadyTest : public ::testing::TestWithParam<ReadyCase> {};

// READY=1 follows the start-up login, and asks for a longer watchdog when
// the longest step (the 30 s upload, or a router call at -timeout) needs
// more than half the one given.
TEST_P(WatchdogReadyTest, ReadyAfterTheLoginWithTheWatchdogTheStepsNeed) {
  const ReadyCase& c = GetParam();
  WatchdogRig rig;
  ASSERT_TRUE(rig.Start(c.agent_args, c.watchdog_usec));
  if (!c.ready) {
    // The login was refused: the agent ends, never ready, and tells why.
    ASSERT_TRUE(rig.agent().Wait(kMessageWait)) << rig.agent().Stderr();
    EXPECT_NE(rig.agent().Wait(0ms), 0);
    EXPECT_EQ(rig.listener().Receive(0ms), "STATUS=" + c.ended_status);
    EXPECT_EQ(rig.listener().Receive(0ms), std::nullopt);
    return;
  }
  const std::optional<std::string> ready = rig.listener().Receive(kMessageWait);
  ASSERT_TRUE(ready) << rig.agent().Stderr();
  EXPECT_THAT(*ready, StartsWith(*c.ready + "STATUS=router answering, channel "));
  rig.agent().Signal(SIGTERM);
  EXPECT_EQ(rig.agent().Wait(10s), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Watchdog, WatchdogReadyTest,
    ::testing::Values(
        ReadyCase{"UnitWatchdogSuffices", {}, "60000000", "READY=1\n"},
        ReadyCase{"ShortWatchdogRaised", {}, "2000000", "READY=1\nWATCHDOG_USEC=60000000\n"},
        ReadyCase{"LongTimeoutRaisesIt",
                  {"-timeout", "45s"},
                  "60000000",
                  "READY=1\nWATCHDOG_USEC=90000000\n"},
        ReadyCase{"RefusedLogin",
                  {"-orvel-pwd", "wrong"},
                  "60000000",
                  std::nullopt,
                  "router refused the password"},
        ReadyCase{"UnreachableRouter",
                  {"-orvel-url", fakes::DeadURL()},
                  "60000000",
                  std::nullopt,
                  "router unreachable"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace orvel
