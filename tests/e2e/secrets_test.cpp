// The password and the token from the outside: what other users of the
// machine can read of the running agent's command line and environment, and
// the secrets taken from variables, from files they name and from systemd
// credentials. Every run points the agent at servers on 127.0.0.1.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "agent/agent_messages.h"
#include "fakes/child_process.h"
#include "fakes/logged.h"
#include "fakes/temp_dir.h"
#include "fakes/test_secrets.h"
#include "fakes/text_lines.h"
#include "fakes/upload_server.h"
#include "router/router_messages.h"
#include "sim/fake_router.h"

namespace orvel {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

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
    ASSERT_FALSE(dir_.path().empty());
  }

  // Writes `content` to a file of that name in the test's own directory,
  // readable by its owner only, as an admin keeps a secret.
  std::string WriteSecret(const std::string& name, const std::string& content) {
    const std::string path = dir_.path() + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    ::chmod(path.c_str(), 0600);
    return path;
  }

  // Runs the agent until its first upload, which comes after the login and
  // so after the scrub; gives its /proc cmdline and environ with NULs as
  // spaces and the token the upload carried.
  void RunToFirstUpload(std::vector<std::string> args, const std::vector<std::string>& env,
                        std::string* cmdline, std::string* token, std::string* env_text = nullptr) {
    server_.ClearRequests();
    args.insert(args.begin(), ORVEL_AGENT_BIN);
    fakes::ChildProcess agent(args, env);
    ASSERT_TRUE(agent.started());
    ASSERT_TRUE(server_.WaitForRequests(1, 20s)) << agent.Stderr();
    const std::string proc = "/proc/" + std::to_string(agent.pid());
    *cmdline = fakes::ReadWholeFile(proc + "/cmdline");
    std::replace(cmdline->begin(), cmdline->end(), '\0', ' ');
    if (env_text != nullptr) {
      *env_text = fakes::ReadWholeFile(proc + "/environ");
      std::replace(env_text->begin(), env_text->end(), '\0', ' ');
    }
    const auto query = server_.Requests().front().query;
    const auto it = query.find("token");
    *token = it == query.end() ? "" : it->second;
  }

  sim::FakeRouter router_{sim::FakeRouter::Config{"admin", fakes::kTestPassword, "", ""}};
  fakes::FakeUploadServer server_;
  fakes::TempDir dir_{"orvel-secrets"};
};

TEST_F(SecretsTest, NoLayoutLeavesASecretInTheCommandLine) {
  const std::string r = router_.BaseURL();
  const std::string s = server_.BaseURL();
  const std::vector<std::vector<std::string>> layouts = {
      {"-orvel-url", r, "-server", s, "-orvel-pwd", fakes::kTestPassword, "-token",
       fakes::kTestToken},
      {"-interval", "1", "-orvel-pwd=" + std::string(fakes::kTestPassword), "--orvel-url", r,
       "-server=" + s, "--token=" + std::string(fakes::kTestToken)},
      {"-insecure", "-orvel-pwd", fakes::kTestPassword, "-test", "--token", fakes::kTestToken,
       "-orvel-url", r, "-server", s},
      {"-orvel-user", "-token", "-orvel-user", "admin", "-token", fakes::kTestPassword,
       "-orvel-pwd", fakes::kTestToken, "-orvel-pwd", fakes::kTestPassword, "-token",
       fakes::kTestToken, "-orvel-url", r, "-server", s},
  };
  for (const auto& layout : layouts) {
    SCOPED_TRACE(Describe(layout));
    std::string cmdline, token;
    RunToFirstUpload(layout, {}, &cmdline, &token);
    EXPECT_EQ(token, fakes::kTestToken);
    EXPECT_THAT(cmdline, Not(HasSubstr("Secret")));
    // Only the secrets go.
    EXPECT_THAT(cmdline, HasSubstr(r));
    EXPECT_THAT(cmdline, HasSubstr(s));
  }
}

// A password in either address is hidden like the secret options, and only
// in the argument list: the agent still reaches both with the address given.
TEST_F(SecretsTest, APasswordInAnAddressLeavesTheCommandLineAndNothingElse) {
  const auto with_user = [](const std::string& url, const std::string& password) {
    return "http://admin:" + password + "@" + url.substr(std::string("http://").size());
  };
  const std::string r = with_user(router_.BaseURL(), "urlSecret1");
  const std::string s = with_user(server_.BaseURL(), "urlSecret22");
  std::string cmdline, token;
  RunToFirstUpload({"-orvel-url", r, "-server=" + s, "-orvel-pwd", fakes::kTestPassword, "-token",
                    fakes::kTestToken},
                   {}, &cmdline, &token);
  EXPECT_EQ(token, fakes::kTestToken);
  EXPECT_THAT(cmdline, Not(HasSubstr("Secret")));
  EXPECT_THAT(cmdline, HasSubstr(with_user(router_.BaseURL(), "xxxxxxxxxx")));
  EXPECT_THAT(cmdline, HasSubstr(with_user(server_.BaseURL(), "xxxxxxxxxxx")));
}

TEST_F(SecretsTest, SecretsComeFromTheEnvironmentUnlessGivenAsOptions) {
  const std::vector<std::string> base = {"-orvel-url", router_.BaseURL(), "-server",
                                         server_.BaseURL()};
  std::string cmdline, token;
  RunToFirstUpload(base,
                   {"ORVEL_PWD=" + std::string(fakes::kTestPassword),
                    "VANTLE_TOKEN=" + std::string(fakes::kTestToken)},
                   &cmdline, &token);
  EXPECT_EQ(token, fakes::kTestToken);

  std::vector<std::string> args = base;
  args.insert(args.end(), {"-orvel-pwd", fakes::kTestPassword, "-token=cli"});
  RunToFirstUpload(args, {"ORVEL_PWD=wrong", "VANTLE_TOKEN=env"}, &cmdline, &token);
  EXPECT_EQ(token, "cli");

  // A wrong password on the command line is not rescued by the environment.
  args = {ORVEL_AGENT_BIN};
  args.insert(args.end(), base.begin(), base.end());
  args.insert(args.end(), {"-orvel-pwd", "wrong"});
  fakes::ChildProcess agent(args, {"ORVEL_PWD=" + std::string(fakes::kTestPassword)});
  EXPECT_TRUE(agent.Wait(20s).has_value());
  EXPECT_THAT(agent.Stderr(), HasSubstr(fakes::LoggedLine(kLoginFailed)));
  EXPECT_EQ(router_.logins(), 3);
}

// From a file a variable names, or from the credentials systemd hands over:
// the agent logs in and uploads with them, and neither secret shows in what
// other processes can read of it. An option still beats a file, even one
// that would fail.
TEST_F(SecretsTest, SecretsFromFilesAndCredentialsStayOutOfEnvironAndCmdline) {
  const std::string pwd_file = WriteSecret("pwd", std::string(fakes::kTestPassword) + "\n");
  const std::string token_file = WriteSecret("token", std::string(fakes::kTestToken) + "\r\n");
  const std::string credentials = dir_.path() + "/credentials";
  std::filesystem::create_directory(credentials);
  WriteSecret("credentials/orvel-pwd", fakes::kTestPassword);
  WriteSecret("credentials/vantle-token", std::string(fakes::kTestToken) + "\n");
  const std::vector<std::string> base = {"-orvel-url", router_.BaseURL(), "-server",
                                         server_.BaseURL()};
  struct Case {
    std::string name;
    std::vector<std::string> extra;
    std::vector<std::string> env;
    std::string token;
  } cases[] = {
      {"files",
       {},
       {"ORVEL_PWD_FILE=" + pwd_file, "VANTLE_TOKEN_FILE=" + token_file},
       fakes::kTestToken},
      {"credentials", {}, {"CREDENTIALS_DIRECTORY=" + credentials}, fakes::kTestToken},
      {"files before credentials",
       {},
       {"CREDENTIALS_DIRECTORY=" + dir_.path() + "/none", "ORVEL_PWD_FILE=" + pwd_file,
        "VANTLE_TOKEN_FILE=" + token_file},
       fakes::kTestToken},
      {"options before files",
       {"-token=cli", "-orvel-pwd", fakes::kTestPassword},
       {"ORVEL_PWD_FILE=" + dir_.path() + "/missing", "VANTLE_TOKEN_FILE=" + token_file},
       "cli"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = base;
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    std::string cmdline, token, env_text;
    RunToFirstUpload(args, c.env, &cmdline, &token, &env_text);
    EXPECT_EQ(token, c.token);
    EXPECT_THAT(cmdline, Not(HasSubstr("Secret")));
    EXPECT_THAT(env_text, Not(HasSubstr("Secret")));
    EXPECT_THAT(env_text, HasSubstr(c.env.front()));
  }
}

TEST_F(SecretsTest, ASecretFileThatCannotBeReadEndsStartUpNamingIt) {
  const std::string pwd_file = WriteSecret("pwd", fakes::kTestPassword);
  const std::string empty = WriteSecret("empty", "\n");
  std::filesystem::create_directory(dir_.path() + "/dir");
  struct Case {
    std::vector<std::string> env;
    std::string message;
  } cases[] = {
      {{"ORVEL_PWD_FILE=" + dir_.path() + "/missing"},
       kSecretUnreadable.Format(
           {"ORVEL_PWD_FILE", "\"" + dir_.path() + "/missing\"", "no such file or directory"}) +
           "\n"},
      {{"ORVEL_PWD_FILE=" + pwd_file, "VANTLE_TOKEN_FILE=" + dir_.path() + "/dir"},
       kSecretUnreadable.Format(
           {"VANTLE_TOKEN_FILE", "\"" + dir_.path() + "/dir\"", "is a directory"}) +
           "\n"},
      {{"VANTLE_TOKEN_FILE=" + empty},
       kSecretEmpty.Format({"VANTLE_TOKEN_FILE", "\"" + empty + "\""}) + "\n"},
      {{"ORVEL_PWD_FILE=/dev/zero"},
       kSecretUnreadable.Format({"ORVEL_PWD_FILE", "\"/dev/zero\"", "larger than 4096 bytes"}) +
           "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> args = {ORVEL_AGENT_BIN, "-orvel-url", router_.BaseURL(), "-server",
                                     server_.BaseURL()};
    fakes::ChildProcess agent(args, c.env);
    EXPECT_EQ(agent.Wait(20s), 2);
    EXPECT_EQ(agent.Stderr(), c.message);
    EXPECT_EQ(agent.Stdout(), "");
  }
  EXPECT_EQ(router_.logins(), 0);
  EXPECT_TRUE(server_.Requests().empty());
}

}  // namespace
}  // namespace orvel
