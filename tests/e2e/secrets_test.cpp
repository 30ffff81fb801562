// The password and the token from the outside: what other users of the
// machine can read of the running agent's command line, and the secrets taken
// from the environment. Every run points the agent at servers on 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fakes/child_process.h"
#include "fakes/fake_router.h"
#include "fakes/upload_server.h"

namespace orvel {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr char kPwd[] = "pw-Secret-1";
constexpr char kToken[] = "tok-Secret-2";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Describe(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) out += "[" + a + "] ";
  return out;
}

class SecretsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(router_.Start());
    ASSERT_TRUE(server_.Start());
  }

  // Runs the agent until its first upload, which comes after the login and
  // so after the scrub; gives its /proc cmdline with NULs as spaces and the
  // token the upload carried.
  void RunToFirstUpload(std::vector<std::string> args, const std::vector<std::string>& env,
                        std::string* cmdline, std::string* token) {
    server_.ClearRequests();
    args.insert(args.begin(), ORVEL_AGENT_BIN);
    fakes::ChildProcess agent(args, env);
    ASSERT_TRUE(agent.started());
    ASSERT_TRUE(server_.WaitForRequests(1, 20s)) << agent.Stderr();
    *cmdline = ReadFile("/proc/" + std::to_string(agent.pid()) + "/cmdline");
    std::replace(cmdline->begin(), cmdline->end(), '\0', ' ');
    const auto query = server_.Requests().front().query;
    const auto it = query.find("token");
    *token = it == query.end() ? "" : it->second;
  }

  fakes::FakeRouter router_{fakes::FakeRouter::Config{"admin", kPwd, "", ""}};
  fakes::FakeUploadServer server_;
};

TEST_F(SecretsTest, NoLayoutLeavesASecretInTheCommandLine) {
  const std::string r = router_.BaseURL();
  const std::string s = server_.BaseURL();
  const std::vector<std::vector<std::string>> layouts = {
      {"-orvel-url", r, "-server", s, "-orvel-pwd", kPwd, "-token", kToken},
      {"-interval", "1", "-orvel-pwd=" + std::string(kPwd), "--orvel-url", r, "-server=" + s,
       "--token=" + std::string(kToken)},
      {"-insecure", "-orvel-pwd", kPwd, "-test", "--token", kToken, "-orvel-url", r, "-server", s},
      {"-orvel-user", "-token", "-orvel-user", "admin", "-token", kPwd, "-orvel-pwd", kToken,
       "-orvel-pwd", kPwd, "-token", kToken, "-orvel-url", r, "-server", s},
  };
  for (const auto& layout : layouts) {
    SCOPED_TRACE(Describe(layout));
    std::string cmdline, token;
    RunToFirstUpload(layout, {}, &cmdline, &token);
    EXPECT_EQ(token, kToken);
    EXPECT_THAT(cmdline, Not(HasSubstr("Secret")));
    // Only the secrets go.
    EXPECT_THAT(cmdline, HasSubstr(r));
    EXPECT_THAT(cmdline, HasSubstr(s));
  }
}

TEST_F(SecretsTest, SecretsComeFromTheEnvironmentUnlessGivenAsOptions) {
  const std::vector<std::string> base = {"-orvel-url", router_.BaseURL(), "-server",
                                         server_.BaseURL()};
  std::string cmdline, token;
  RunToFirstUpload(base, {"ORVEL_PWD=" + std::string(kPwd), "VANTLE_TOKEN=" + std::string(kToken)},
                   &cmdline, &token);
  EXPECT_EQ(token, kToken);

  std::vector<std::string> args = base;
  args.insert(args.end(), {"-orvel-pwd", kPwd, "-token=cli"});
  RunToFirstUpload(args, {"ORVEL_PWD=wrong", "VANTLE_TOKEN=env"}, &cmdline, &token);
  EXPECT_EQ(token, "cli");

  // A wrong password on the command line is not rescued by the environment.
  args = {ORVEL_AGENT_BIN};
  args.insert(args.end(), base.begin(), base.end());
  args.insert(args.end(), {"-orvel-pwd", "wrong"});
  fakes::ChildProcess agent(args, {"ORVEL_PWD=" + std::string(kPwd)});
  EXPECT_TRUE(agent.Wait(20s).has_value());
  EXPECT_THAT(agent.Stderr(), HasSubstr(" orvel登录失败\n"));
  EXPECT_EQ(router_.logins(), 3);
}

}  // namespace
}  // namespace orvel
