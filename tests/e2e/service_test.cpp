// The built agent as the packaged unit runs it: secrets and a private CA as
// systemd credentials, a secret that no source gives, and standard error
// that is the journal's stream. Every run points the agent at servers of the
// test's own on 127.0.0.1.
#include <signal.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent_messages.h"
#include "agent_command.h"
#include "fakes/child_process.h"
#include "fakes/notify_listener.h"
#include "fakes/sim_event_log.h"
#include "fakes/temp_dir.h"
#include "fakes/test_secrets.h"
#include "fakes/text_lines.h"
#include "fakes/wait_until.h"
#include "report/report_messages.h"
#include "router/router_messages.h"
#include "sim/fake_router.h"
#include "sim/sim_vantle_server.h"
#include "sim/test_certs.h"

namespace orvel {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(credentials_.path().empty());
    ASSERT_TRUE(router_.Start());
  }

  // A credential as systemd hands it over: a file of the directory named by
  // CREDENTIALS_DIRECTORY.
  void Credential(const std::string& name, const std::string& content) {
    const std::string path = credentials_.path() + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    ::chmod(path.c_str(), 0400);
  }

  // A server that takes the test token, over TLS with `tls`.
  std::unique_ptr<sim::SimVantleServer> StartServer(std::shared_ptr<SSL_CTX> tls = nullptr) {
    sim::SimVantleServer::Options options;
    options.token = fakes::kTestToken;
    options.tls = std::move(tls);
    auto server = std::make_unique<sim::SimVantleServer>(options, events_.Sink());
    std::string err;
    if (!server->Start(&err)) ADD_FAILURE() << err;
    return server;
  }

  sim::FakeRouter router_{sim::FakeRouter::Config{"admin", fakes::kTestPassword, "", ""}};
  fakes::TempDir credentials_{"orvel-credentials"};
  fakes::SimEventLog events_;
};

// Under a unit the built-in default would only be refused, far from the
// file that is missing: the agent stops at once, names that file, and tells
// the service manager why.
TEST_F(ServiceTest, ASecretThatNoSourceGivesStopsTheAgentAndNamesItsFile) {
  Credential("vantle-token", fakes::kTestToken);
  Credential("orvel-pwd", "\n");  // the unit's default for a missing file
  fakes::NotifyListener listener;
  ASSERT_TRUE(listener.valid());
  fakes::ChildProcess agent(
      fakes::AgentArgv({"-orvel-url", router_.BaseURL(), "-server", fakes::DeadURL()}),
      {"CREDENTIALS_DIRECTORY=" + credentials_.path(), "ORVEL_INSTANCE=home",
       "NOTIFY_SOCKET=" + listener.address()});
  EXPECT_EQ(agent.Wait(20s), 2);
  const std::string message = kMissingSecret.Format(
      {"router password", "orvel-pwd", "ORVEL_PWD", "ORVEL_PWD_FILE", "/etc/orvel-agent/home.pwd"});
  EXPECT_EQ(agent.Stderr(), message + "\n");
  EXPECT_EQ(listener.Receive(0ms), "STATUS=" + message);
  EXPECT_EQ(router_.logins(), 0);
}

TEST_F(ServiceTest, APrivateCaFromItsCredentialIsTrustedForTheServer) {
  std::string err;
  const sim::TestCertNames ca_names = sim::OnlyCommonName("orvel service test CA");
  const auto ca = sim::TestCert::Create(ca_names, &err);
  ASSERT_TRUE(ca) << err;
  const auto server_cert = sim::TestCert::CreateSignedBy(*ca, {}, &err);
  ASSERT_TRUE(server_cert) << err;
  const auto other = sim::TestCert::Create(&err);
  ASSERT_TRUE(other) << err;
  std::shared_ptr<SSL_CTX> tls = sim::ServerTlsContext(*server_cert);
  ASSERT_TRUE(tls);
  const std::unique_ptr<sim::SimVantleServer> server = StartServer(std::move(tls));
  ASSERT_TRUE(server);
  Credential("orvel-pwd", fakes::kTestPassword);
  Credential("vantle-token", fakes::kTestToken);
  // The system's roots are another certificate alone: only the credential
  // can make the server's trusted.
  const std::vector<std::string> env = {"CREDENTIALS_DIRECTORY=" + credentials_.path(),
                                        "SSL_CERT_FILE=" + other->cert_path(), "SSL_CERT_DIR="};
  const std::vector<std::string> args = {"-orvel-url",      router_.BaseURL(), "-server",
                                         server->BaseURL(), "-interval",       "0.2"};
  {
    SCOPED_TRACE("without the CA");
    fakes::ChildProcess agent(fakes::AgentArgv(args), env);
    ASSERT_TRUE(agent.WaitForStderr(kWsConnectFailed.Prefix(), 20s)) << agent.Stderr();
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(10s), 0);
    EXPECT_THAT(agent.Stderr(), HasSubstr(kUploadFailed.Prefix()));
  }
  {
    SCOPED_TRACE("with the CA");
    Credential("orvel-ca", ca->CertPem());
    fakes::ChildProcess agent(fakes::AgentArgv(args), env);
    EXPECT_TRUE(events_.WaitFor(sim::SimEvent::kSample, 2, 20s)) << agent.Stderr();
    EXPECT_TRUE(events_.WaitFor(sim::SimEvent::kUpload, 1, 20s)) << agent.Stderr();
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(10s), 0);
    for (const LogMessage* failed :
         {&kLoginFailed, &kWsConnectFailed, &kSendFailed, &kUploadFailed}) {
      EXPECT_THAT(agent.Stderr(), Not(HasSubstr(failed->Prefix())));
    }
  }
  {
    SCOPED_TRACE("a CA that is no certificate");
    ::chmod((credentials_.path() + "/orvel-ca").c_str(), 0600);
    Credential("orvel-ca", "-----BEGIN CERTIFICATE-----\nnot one\n-----END CERTIFICATE-----\n");
    fakes::ChildProcess agent(fakes::AgentArgv(args), env);
    EXPECT_EQ(agent.Wait(20s), 2);
    EXPECT_THAT(agent.Stderr(),
                StartsWith(kCaUnusable.Format({"\"" + credentials_.path() + "/orvel-ca\""})));
  }
}

// systemctl status names why samples do not reach the server.
TEST_F(ServiceTest, TheStatusLineNamesARefusedToken) {
  const std::unique_ptr<sim::SimVantleServer> server = StartServer();
  ASSERT_TRUE(server);
  fakes::NotifyListener listener;
  ASSERT_TRUE(listener.valid());
  fakes::ChildProcess agent(
      fakes::AgentArgv({"-orvel-url", router_.BaseURL(), "-orvel-pwd", fakes::kTestPassword,
                        "-server", server->BaseURL(), "-token", "tok-Wrong-3", "-interval", "0.2"}),
      {"NOTIFY_SOCKET=" + listener.address()});
  const std::string cause =
      "router answering, channel down, no sample sent yet; server refused "
      "the token (401)";
  bool seen = false;
  for (int i = 0; i < 100 && !seen; ++i) {
    const std::optional<std::string> message = listener.Receive(20s);
    ASSERT_TRUE(message) << agent.Stderr();
    seen = message->find("STATUS=" + cause) != std::string::npos;
  }
  EXPECT_TRUE(seen);
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(10s), 0);
}

// The agent's standard error goes to a file of the test's own, which
// JOURNAL_STREAM names as systemd names the journal's stream.
class JournalRun {
 public:
  JournalRun(const std::string& dir, const std::vector<std::string>& args, bool matching)
      : path_(dir + "/stderr") {
    std::ofstream(path_).flush();
    struct stat st {};
    ::stat(path_.c_str(), &st);
    const std::string stream =
        std::to_string(st.st_dev) + ":" + std::to_string(matching ? st.st_ino : st.st_ino + 1);
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>>\"$ORVEL_TEST_LOG\""};
    for (const std::string& word : fakes::AgentArgv(args)) argv.push_back(word);
    agent_ = std::make_unique<fakes::ChildProcess>(
        argv, std::vector<std::string>{"JOURNAL_STREAM=" + stream, "ORVEL_TEST_LOG=" + path_});
  }
  std::string Text() const { return fakes::ReadWholeFile(path_); }
  fakes::ChildProcess& agent() { return *agent_; }

 private:
  const std::string path_;
  std::unique_ptr<fakes::ChildProcess> agent_;
};

TEST_F(ServiceTest, LinesCarryTheirPriorityOnlyWhenStandardErrorIsTheJournal) {
  const std::unique_ptr<sim::SimVantleServer> server = StartServer();
  ASSERT_TRUE(server);
  // A wrong token: the upload's answer and the channel's refusal are errors.
  const std::vector<std::string> args = {
      "-orvel-url", router_.BaseURL(), "-orvel-pwd", fakes::kTestPassword,
      "-server",    server->BaseURL(), "-token",     "tok-Wrong-3",
      "-test",      "-interval",       "0.2"};
  for (const bool journal : {true, false}) {
    SCOPED_TRACE(journal ? "the journal" : "another file");
    fakes::TempDir dir("orvel-journal");
    JournalRun run(dir.path(), args, journal);
    ASSERT_TRUE(fakes::WaitUntil([&] {
      return run.Text().find(kDebugSample.Prefix()) != std::string::npos;
    })) << run.Text();
    run.agent().Signal(SIGTERM);
    EXPECT_EQ(run.agent().Wait(10s), 0);
    const struct {
      std::string message;
      std::string priority;
    } expected[] = {
        {kUploadAnswered.Format({"401"}), "<3>"},
        {std::string(kWsConnecting.Prefix()), "<6>"},
        {std::string(kWsConnectFailed.Prefix()), "<3>"},
        {std::string(kDebugSample.Prefix()), "<7>"},
    };
    const std::vector<std::string> lines = fakes::Lines(run.Text());
    for (const auto& e : expected) {
      const auto line = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.find(" " + e.message) != std::string::npos;
      });
      ASSERT_NE(line, lines.end()) << e.message << "\n" << run.Text();
      // The priority, then the line exactly as it is outside the journal.
      if (journal) {
        EXPECT_THAT(*line, StartsWith(e.priority + "20")) << *line;
      } else {
        EXPECT_THAT(*line, StartsWith("20")) << *line;
      }
    }
  }
}

TEST_F(ServiceTest, AnOptionErrorInTheJournalIsAnErrorAndItsListingIsNot) {
  fakes::TempDir dir("orvel-journal");
  JournalRun run(dir.path(), {"-interval", "often"}, true);
  EXPECT_EQ(run.agent().Wait(10s), 2);
  const std::vector<std::string> lines = fakes::Lines(run.Text());
  ASSERT_GE(lines.size(), 2u) << run.Text();
  EXPECT_EQ(lines[0], "<3>invalid value \"often\" for flag -interval: parse error");
  EXPECT_THAT(lines[1], StartsWith("Usage of "));
}

}  // namespace
}  // namespace orvel
