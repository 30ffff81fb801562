// The built agent from the outside: exit statuses, the usage listing, the
// start-up login gate and shutdown on a signal. Every run points the agent at
// servers on 127.0.0.1.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "agent_command.h"
#include "fakes/child_process.h"
#include "fakes/logged.h"
#include "report/report_messages.h"
#include "router/router_messages.h"
#include "sim/fake_router.h"

namespace orvel {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Runs the built agent as a child process and judges it by exit status, output and the requests a
// fake router received. The helper puts a case's own flags after the two URLs, so each test varies
// only what it is about. The tests follow the agent's start in order: option parsing, then the
// login, then the stage where it begins to open its channel. Dead URLs stand in for peers that a
// run should not reach, or should fail to reach.
std::vector<std::string> AgentArgs(const std::string& router, const std::string& server,
                                   std::vector<std::string> extra) {
  std::vector<std::string> argv = {"-orvel-url", router, "-server", server};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return fakes::AgentArgv(argv);
}

TEST(StartupTest, HelpAndOptionErrorsEndInTheParser) {
  const std::string usage = "Usage of " + fakes::AgentProgram() + ":";
  struct Case {
    std::vector<std::string> extra;
    int status;
    std::string first_line;
  } cases[] = {
      {{"-h"}, 0, usage},
      {{"-test", "--help"}, 0, usage},
      {{"-help=1"}, 0, usage},
      {{"-timeout", "10"}, 2, "invalid value \"10\" for flag -timeout: parse error"},
      {{"-interval", "0"}, 2, "invalid value \"0\" for flag -interval: value out of range"},
      {{"-Test"}, 2, "flag provided but not defined: -Test"},
  };
  for (const Case& c : cases) {
    fakes::ChildProcess agent(AgentArgs(fakes::DeadURL(), fakes::DeadURL(), c.extra));
    ASSERT_TRUE(agent.started());
    EXPECT_EQ(agent.Wait(10s), c.status) << c.first_line;
    // The added newline makes this a match of the whole first line, so extra words after the
    // expected text fail too.
    EXPECT_THAT(agent.Stderr(), StartsWith(c.first_line + "\n"));
    // The flag listing is expected after an option error as well as after a help request, and on
    // stderr even when the status is 0.
    EXPECT_THAT(agent.Stderr(), HasSubstr("  -orvel-url string\n"));
    EXPECT_EQ(agent.Stdout(), "");
  }
}

TEST(StartupTest, FailedLoginLogsOneLineAndExitsByItsKind) {
  // A refusal has a status of its own, which a service manager need not
  // retry; a router that does not answer properly may be starting up.
  struct Case {
    const char* name;
    std::string password;
    std::optional<sim::RouterReply> login_reply;
    int status;
  } cases[] = {
      {"wrong password", "other", std::nullopt, 3},
      {"login answered 500", "tulip", sim::RouterReply{500, R"({"Result":10001})", {}, {}}, 1},
      {"login answer without a code", "tulip", sim::RouterReply{200, "{}", {}, {}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::FakeRouter router(sim::FakeRouter::Config{"admin", c.password, "", ""});
    router.SetOverride([&](const sim::RouterRequest& r) -> std::optional<sim::RouterReply> {
      if (r.path == "/Action/login") return c.login_reply;
      return std::nullopt;
    });
    ASSERT_TRUE(router.Start());
    // stderr merged into stdout shows the banner comes first.
    fakes::ChildProcess agent(AgentArgs(router.BaseURL(), fakes::DeadURL(), {"-test"}), {}, true);
    EXPECT_EQ(agent.Wait(20s), c.status);
    const std::string out = agent.Stdout();
    EXPECT_THAT(out, MatchesRegex("=== 测试模式启动 ===\n[0-9/]{10} [0-9:]{8} " +
                                  kLoginFailed.Format() + "\n"));
    // Nothing after the gate: no upload, no channel.
    EXPECT_EQ(router.Requests().size(), 1u);
    EXPECT_EQ(router.Requests().at(0).path, "/Action/login");
  }
}

TEST(StartupTest, UnreachableRouterLogsTheRequestError) {
  const std::string router = fakes::DeadURL();
  fakes::ChildProcess agent(AgentArgs(router, fakes::DeadURL(), {}));
  EXPECT_EQ(agent.Wait(20s), 1);
  EXPECT_EQ(agent.CountInStderr(fakes::LoggedLine(kLoginFailed)), 1);
  // The expected text ends after the quoted URL and its colon, which leaves the system's wording
  // of the connection error open.
  EXPECT_THAT(
      agent.Stderr(),
      HasSubstr(" " + kLoginRequestError.Format({"Post \"" + router + "/Action/login\": "})));
  EXPECT_THAT(agent.Stderr(), HasSubstr(fakes::LoggedLine(kLoginFailed)));
}

TEST(StartupTest, SignalAfterLoginEndsPromptlyWithSuccess) {
  for (const int sig : {SIGTERM, SIGINT}) {
    sim::FakeRouter router;
    ASSERT_TRUE(router.Start());
    fakes::ChildProcess agent(AgentArgs(router.BaseURL(), fakes::DeadURL(), {"-interval", "0.2"}));
    ASSERT_TRUE(agent.WaitForStderr(kWsConnecting.Prefix(), 20s)) << agent.Stderr();
    const auto sent = std::chrono::steady_clock::now();
    agent.Signal(sig);
    EXPECT_EQ(agent.Wait(5s), 0) << sig;
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 2s);
  }
}

}  // namespace
}  // namespace orvel
