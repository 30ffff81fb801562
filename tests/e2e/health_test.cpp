// The health command and the state lines as an admin meets them: the agent
// reports to one simulator's server and reads another's router, so that each
// can be stopped alone, and orvel-agent-check --health is asked on the way.
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_messages.h"
#include "agent_command.h"
#include "fakes/child_process.h"
#include "fakes/logged.h"
#include "fakes/wait_until.h"
#include "platform/steady_clock.h"
#include "report/report_messages.h"
#include "sim/fake_router.h"
#include "sim_process.h"

namespace orvel {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

constexpr auto kBound = 30s;

struct Health {
  int status = -1;
  std::string line;
};

Health AskHealth(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {ORVEL_CHECK_BIN, "--health"};
  argv.insert(argv.end(), args.begin(), args.end());
  fakes::ChildProcess check(argv);
  Health health;
  health.status = check.Wait(10s).value_or(-1);
  // Its one line, unless it was not asked right (stderr then).
  if (health.status != 2) check.WaitForStdout("\n", 5s);
  health.line = check.Stdout();
  return health;
}

// The count in "N samples sent" of a health line; 0 without one.
uint64_t SamplesSent(const std::string& line) {
  const size_t end = line.find(" samples sent");
  if (end == std::string::npos) return 0;
  const size_t begin = line.rfind(' ', end - 1) + 1;
  return std::stoull(line.substr(begin, end - begin));
}

Health AskHealth(pid_t pid, bool delivering) {
  std::vector<std::string> args = {"--pid", std::to_string(pid)};
  if (delivering) args.push_back("--delivering");
  return AskHealth(args);
}

// Asks until the health command ends with `status` (or the bound runs out);
// its last answer in *last.
bool WaitForHealth(pid_t pid, bool delivering, int status, Health* last) {
  return fakes::WaitUntil(
      [&] {
        *last = AskHealth(pid, delivering);
        return last->status == status;
      },
      kBound);
}

// A simulator on fixed ports, so that a restarted one is found again.
struct FixedSim {
  int router_port = fakes::ChildProcess::UnusedLoopbackPort();
  int server_port = fakes::ChildProcess::UnusedLoopbackPort();
  fakes::Sim sim;

  bool Start() {
    sim = fakes::StartSim({"--quiet", "--router-port", std::to_string(router_port), "--server-port",
                           std::to_string(server_port)});
    return !sim.router.empty();
  }
  bool Stop() {
    sim.process->Signal(SIGTERM);
    return sim.process->Wait(10s) == 0;
  }
};

class HealthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(router_sim_.Start());
    ASSERT_TRUE(server_sim_.Start());
  }

  std::unique_ptr<fakes::ChildProcess> StartAgent(std::vector<std::string> env = {}) {
    env.push_back("ORVEL_PWD=tulip");
    return std::make_unique<fakes::ChildProcess>(
        fakes::AgentArgv({"-orvel-url", router_sim_.sim.router, "-server", server_sim_.sim.server,
                          "-interval", std::to_string(kInterval.count()), "-info-interval", "100"}),
        env);
  }

  static constexpr std::chrono::seconds kInterval{1};
  FixedSim router_sim_;
  FixedSim server_sim_;
};

TEST_F(HealthTest, ARouterOutageIsOneErrLineAndItsEndOneInfoLine) {
  auto agent = StartAgent();
  Health health;
  ASSERT_TRUE(WaitForHealth(agent->pid(), true, 0, &health)) << health.line << agent->Stderr();

  ASSERT_TRUE(router_sim_.Stop());
  const std::string failing = fakes::LoggedStart(kRouterCallsFailing);
  ASSERT_TRUE(agent->WaitForStderr(failing + "router unreachable", kBound)) << agent->Stderr();
  // The samples go on with fallback figures: alive and delivering.
  ASSERT_TRUE(WaitForHealth(agent->pid(), true, 0, &health)) << health.line;
  EXPECT_THAT(health.line, HasSubstr("router not answering"));
  EXPECT_THAT(health.line, HasSubstr("router calls failed"));

  ASSERT_TRUE(router_sim_.Start());
  const std::string answered = fakes::LoggedStart(kRouterCallsAnswered);
  ASSERT_TRUE(agent->WaitForStderr(answered, kBound)) << agent->Stderr();
  // A few ticks more, answered: no further line.
  const uint64_t sent = SamplesSent(AskHealth(agent->pid(), true).line);
  ASSERT_TRUE(fakes::WaitUntil(
      [&] {
        health = AskHealth(agent->pid(), true);
        return SamplesSent(health.line) >= sent + 3;
      },
      kBound))
      << health.line;
  EXPECT_EQ(health.status, 0) << health.line;
  EXPECT_THAT(health.line, HasSubstr("router answering"));
  EXPECT_EQ(agent->CountInStderr(failing), 1) << agent->Stderr();
  EXPECT_EQ(agent->CountInStderr(answered), 1) << agent->Stderr();

  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(10s), 0);
  EXPECT_EQ(AskHealth(agent->pid(), false).status, 3);
}

TEST_F(HealthTest, AServerOutageStopsDeliveringNotAlive) {
  auto agent = StartAgent();
  Health health;
  ASSERT_TRUE(WaitForHealth(agent->pid(), true, 0, &health)) << health.line << agent->Stderr();
  EXPECT_THAT(health.line, StartsWith("agent " + std::to_string(agent->pid()) + ": delivering: "));

  ASSERT_TRUE(server_sim_.Stop());
  // No sample can have gone after the server ended: three intervals and a
  // second later the agent is not delivering, whatever the machine's load.
  const auto stopped = SteadyClock::now();
  std::this_thread::sleep_until(stopped + 3 * kInterval + 1s);
  health = AskHealth(agent->pid(), true);
  EXPECT_EQ(health.status, 1) << health.line;
  EXPECT_THAT(health.line, HasSubstr("not delivering: the last sample went "));
  EXPECT_THAT(health.line, HasSubstr("channel down"));
  health = AskHealth(agent->pid(), false);
  EXPECT_EQ(health.status, 0) << health.line;
  EXPECT_THAT(health.line, HasSubstr(": alive: "));

  ASSERT_TRUE(server_sim_.Start());
  ASSERT_TRUE(WaitForHealth(agent->pid(), true, 0, &health)) << health.line << agent->Stderr();
  EXPECT_THAT(health.line, HasSubstr("1 reconnect"));
  EXPECT_TRUE(agent->WaitForStderr(fakes::LoggedStart(kWsBack), kBound)) << agent->Stderr();

  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(10s), 0);
}

// A stopped process (SIGSTOP, or a loop that never wakes) promises nothing:
// it fails the check within its interval and grace, and passes once it goes on.
TEST_F(HealthTest, AStoppedProcessFailsAliveWithinItsBound) {
  auto agent = StartAgent();
  Health health;
  ASSERT_TRUE(WaitForHealth(agent->pid(), false, 0, &health)) << health.line << agent->Stderr();
  agent->Signal(SIGSTOP);
  const auto stopped = SteadyClock::now();
  ASSERT_TRUE(fakes::WaitUntil([&] { return AskHealth(agent->pid(), false).status == 1; }, 150s));
  // The interval and the grace (twice the longest step: 2 x 27 s at the
  // default -timeout) bound it, with room for a busy machine.
  EXPECT_LT(SteadyClock::now() - stopped, kInterval + 60s + 10s);
  health = AskHealth(agent->pid(), false);
  EXPECT_THAT(health.line, HasSubstr("not alive: the agent's loop made no progress"));
  agent->Signal(SIGCONT);
  EXPECT_TRUE(WaitForHealth(agent->pid(), false, 0, &health)) << health.line;
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(10s), 0);
}

TEST(HealthCommandTest, NoAgentFoundHasAStatusOfItsOwnAndUsageErrorsAnother) {
  // This test's own process publishes no state.
  Health health = AskHealth({"--pid", std::to_string(::getpid())});
  EXPECT_EQ(health.status, 3);
  EXPECT_THAT(health.line, StartsWith("no running agent found"));
  EXPECT_EQ(AskHealth({"--instance", "no-such-instance"}).status, 3);
  EXPECT_EQ(AskHealth({"--pid", "x"}).status, 2);
  EXPECT_EQ(AskHealth({"--delivering", "-server", "http://127.0.0.1:1"}).status, 2);
}

// The waiting mode, as a container's restart policy needs it: a refused
// password is tried again on the refusal schedule, never in a storm, and the
// health command says why nothing is delivered.
TEST(WaitingModeTest, ARefusedPasswordIsTriedOnceAMinuteAndReportedByHealth) {
  sim::FakeRouter router;
  ASSERT_TRUE(router.Start());
  fakes::Sim server = fakes::StartSim({"--quiet"});
  ASSERT_FALSE(server.server.empty());
  fakes::ChildProcess agent(
      fakes::AgentArgv({"-orvel-url", router.BaseURL(), "-server", server.server}),
      {"ORVEL_PWD=wrong", "VANTLE_TOKEN=t0ken-of-the-test", "ORVEL_KEEP_RUNNING=1"});
  ASSERT_TRUE(fakes::WaitUntil([&] { return router.refused_logins() == 1; }, kBound))
      << agent.Stderr();
  const auto refused_at = SteadyClock::now();
  const std::string waiting = fakes::LoggedStart(kWaitingForLogin);
  ASSERT_TRUE(agent.WaitForStderr(waiting, kBound)) << agent.Stderr();
  EXPECT_THAT(agent.Stderr(), HasSubstr("(router refused the password); trying again in 60 s"));

  Health health;
  ASSERT_TRUE(WaitForHealth(agent.pid(), false, 0, &health)) << health.line;
  EXPECT_THAT(health.line, HasSubstr("alive: waiting, the router refused the login"));
  health = AskHealth(agent.pid(), true);
  EXPECT_EQ(health.status, 1) << health.line;
  EXPECT_THAT(health.line, HasSubstr("not delivering: waiting, the router refused the login"));

  ASSERT_TRUE(fakes::WaitUntil([&] { return router.refused_logins() == 2; }, 120s))
      << agent.Stderr();
  EXPECT_GE(SteadyClock::now() - refused_at, 59s);
  EXPECT_EQ(router.logins(), 2);
  // Said once for the cause, not once per try.
  EXPECT_EQ(agent.CountInStderr(waiting), 1) << agent.Stderr();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(10s), 0);
}

TEST(WaitingModeTest, AMissingSecretIsSaidAndWaitedOnNeverReplacedByTheDefault) {
  sim::FakeRouter router;
  ASSERT_TRUE(router.Start());
  fakes::ChildProcess agent(
      fakes::AgentArgv({"-orvel-url", router.BaseURL(), "-server", fakes::DeadURL()}),
      {"ORVEL_KEEP_RUNNING=1", "CREDENTIALS_DIRECTORY="});
  ASSERT_TRUE(agent.WaitForStderr(fakes::LoggedStart(kWaitingForRestart), kBound))
      << agent.Stderr();
  EXPECT_THAT(agent.Stderr(), HasSubstr("never sends the built-in default"));
  Health health;
  ASSERT_TRUE(WaitForHealth(agent.pid(), false, 0, &health)) << health.line;
  EXPECT_THAT(health.line, HasSubstr("alive: waiting for a restart, a setting cannot be used"));
  EXPECT_EQ(AskHealth(agent.pid(), true).status, 1);
  EXPECT_EQ(router.logins() + router.refused_logins(), 0);
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(10s), 0);
  EXPECT_EQ(AskHealth(agent.pid(), false).status, 3);
}

}  // namespace
}  // namespace orvel
