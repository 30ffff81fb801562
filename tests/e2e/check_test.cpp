// The built orvel-agent-check against routers and servers of the test's own on
// 127.0.0.1: a verdict and an exit status for each step that can fail, the
// advice an admin needs, never a secret; and an installed instance's files
// read as its unit reads them.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_messages.h"
#include "agent_command.h"
#include "fakes/child_process.h"
#include "fakes/logged.h"
#include "fakes/sim_event_log.h"
#include "fakes/temp_dir.h"
#include "fakes/test_secrets.h"
#include "net/tls.h"
#include "report/report_messages.h"
#include "router/router_messages.h"
#include "sim/fake_router.h"
#include "sim/loopback_listener.h"
#include "sim/request_head.h"
#include "sim/sim_vantle_server.h"
#include "sim/test_certs.h"

namespace orvel {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// The longest step is a channel whose upgrade goes unanswered: 10 s.
constexpr auto kCheckBound = 60s;

struct CheckRun {
  // An empty optional equals no number, so a run that yields no status fails the comparison in the
  // test instead of passing for 0.
  std::optional<int> status;
  std::string out;
  std::string err;
};

CheckRun RunCheckBinary(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<std::string> argv = {ORVEL_CHECK_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  fakes::ChildProcess check(argv, env);
  CheckRun run;
  // The wait comes before the streams are read: read earlier, they could lack the last lines,
  // which hold the verdict the tests look for.
  run.status = check.Wait(kCheckBound);
  run.out = check.Stdout();
  run.err = check.Stderr();
  return run;
}

// A server that answers every request with a status line of its own, as a
// hostile one may: the reason phrase is sent as it is given.
class RawStatusServer {
 public:
  explicit RawStatusServer(std::string status_line) : status_line_(std::move(status_line)) {}
  ~RawStatusServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool Start(std::string* err) {
    uint16_t port = 0;
    listener_ = sim::ListenOnLoopback(0, 0, sim::kListenBacklog, &port, err);
    if (!listener_.valid()) return false;
    port_ = port;
    thread_ = std::thread([this] { Serve(); });
    return true;
  }
  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void Serve() {
    const auto until = std::chrono::steady_clock::now() + kCheckBoundForServer;
    while (!stop_ && std::chrono::steady_clock::now() < until) {
      pollfd listening{listener_.get(), POLLIN, 0};
      if (::poll(&listening, 1, 50) <= 0) continue;
      UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (conn.valid()) Answer(conn.get());
    }
  }
  // Reads the request whole (within bounds), then answers and closes.
  void Answer(int fd) {
    std::string buf;
    sim::RequestHead head;
    size_t head_bytes = 0;
    std::string err;
    for (int reads = 0; reads < 1000 && buf.size() < (1 << 20); ++reads) {
      if (sim::ParseRequestHead(buf, &head, &head_bytes, &err) == sim::HeadStatus::kOk &&
          buf.size() >= head_bytes + sim::DeclaredBodyLength(head).value_or(0)) {
        break;
      }
      pollfd readable{fd, POLLIN, 0};
      if (::poll(&readable, 1, 5000) <= 0) return;
      char chunk[4096];
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) return;
      buf.append(chunk, static_cast<size_t>(n));
    }
    const std::string answer =
        "HTTP/1.1 " + status_line_ + "\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
    if (::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) return;
  }

  static constexpr auto kCheckBoundForServer = std::chrono::seconds(60);
  const std::string status_line_;
  UniqueFd listener_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A router and servers for every case: plain and TLS, trusted and not.
class CheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    pki_ = sim::TestPki::Create(&err);
    ASSERT_TRUE(pki_) << err;

    router_ = std::make_unique<sim::FakeRouter>(
        sim::FakeRouter::Config{"admin", fakes::kTestPassword, "", ""});
    ASSERT_TRUE(router_->Start());
    tls_router_ = std::make_unique<sim::FakeRouter>(sim::FakeRouter::Config{
        "admin", fakes::kTestPassword, pki_->router->CertPem(), pki_->router->KeyPem()});
    ASSERT_TRUE(tls_router_->Start());

    sim::SimVantleServer::Options plain;
    plain.token = fakes::kTestToken;
    server_ = std::make_unique<sim::SimVantleServer>(plain, events_.Sink());
    ASSERT_TRUE(server_->Start(&err)) << err;
    sim::SimVantleServer::Options trusted = plain;
    trusted.tls = sim::ServerTlsContext(*pki_->server);
    ASSERT_TRUE(trusted.tls);
    tls_server_ = std::make_unique<sim::SimVantleServer>(trusted, events_.Sink());
    ASSERT_TRUE(tls_server_->Start(&err)) << err;
    sim::SimVantleServer::Options untrusted = plain;
    untrusted.tls = sim::ServerTlsContext(*pki_->untrusted);
    ASSERT_TRUE(untrusted.tls);
    untrusted_server_ = std::make_unique<sim::SimVantleServer>(untrusted, events_.Sink());
    ASSERT_TRUE(untrusted_server_->Start(&err)) << err;
  }

  // The agent's options for a router and a server, with the right secrets.
  std::vector<std::string> Args(const std::string& router, const std::string& server) const {
    // Pairs of option and value. Both secrets go in on the command line, so a test can search the
    // output for them; a case that needs a wrong one spells out its own list.
    return {"-orvel-url",         router,   "-server",        server, "-orvel-pwd",
            fakes::kTestPassword, "-token", fakes::kTestToken};
  }
  // The machine's trust: the test CA alone, so that the system's roots play
  // no part.
  std::vector<std::string> Trust() const {
    return {"SSL_CERT_FILE=" + pki_->ca->cert_path(), "SSL_CERT_DIR="};
  }

  fakes::SimEventLog events_;
  std::unique_ptr<sim::TestPki> pki_;
  std::unique_ptr<sim::FakeRouter> router_, tls_router_;
  std::unique_ptr<sim::SimVantleServer> server_, tls_server_, untrusted_server_;
};

TEST_F(CheckTest, EachFailingStepHasItsStatusItsLineAndNeverASecret) {
  const std::string pin = pki_->router->Pin();
  const std::string other_pin = pki_->untrusted->Pin();
  const std::string dead = fakes::DeadURL();
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::vector<std::string> shown;  // in this order
  } cases[] = {
      {"all well, TLS",
       Args(tls_router_->BaseURL(), tls_server_->BaseURL()),
       {"ORVEL_ROUTER_PIN=" + pin},
       0,
       {"  configuration  ok", "trusted by its pin",
        "  router login   ok    accepted for user admin", "  status read    ok    ",
        " calls answered: CPU ", "  upload         ok    200 OK",
        "  channel        ok    connected to wss://", "token=******, upgraded, one sample written",
        "  verdict        ok    every step passed"}},
      {"a wrong password",
       {"-orvel-url", router_->BaseURL(), "-server", server_->BaseURL(), "-orvel-pwd", "pw-Wrong-3",
        "-token", fakes::kTestToken},
       {},
       3,
       {"  router login   FAIL  the router refused user admin: check the password",
        "- the password comes from the option -orvel-pwd",
        "the agent logs: ", fakes::LoggedStart(kLoginFailed), "  status read    skip",
        "  verdict        FAIL  the router login failed (exit status 3)"}},
      {"no router",
       Args(dead, server_->BaseURL()),
       {},
       4,
       {"  router login   FAIL  no answer from the router: Post \"" + dead,
        "- check -orvel-url, that the router is on", std::string(kLoginRequestError.Prefix()),
        "(exit status 4)"}},
      {"a router's own certificate, no pin",
       Args(tls_router_->BaseURL(), server_->BaseURL()),
       {},
       4,
       {"  router login   FAIL  the router's certificate is not trusted: ",
        "(the certificate's pin: " + pin + ")", "set ORVEL_ROUTER_PIN=" + pin, "(exit status 4)"}},
      {"a router's pin that is not its key's",
       Args(tls_router_->BaseURL(), server_->BaseURL()),
       {"ORVEL_ROUTER_PIN=" + other_pin},
       4,
       {"the router presented a key that ORVEL_ROUTER_PIN does not name: ",
        "(the certificate's pin: " + pin + ")", "something stands between", "(exit status 4)"}},
      {"a wrong token",
       {"-orvel-url", router_->BaseURL(), "-server", server_->BaseURL(), "-orvel-pwd",
        fakes::kTestPassword, "-token", "tok-Wrong-4"},
       {},
       6,
       {"  status read    ok", "  upload         FAIL  the server refused the token (401",
        "- the token comes from the option -token", kUploadAnswered.Format({"401"}),
        "  channel        skip", "(exit status 6)"}},
      {"an untrusted server",
       Args(router_->BaseURL(), untrusted_server_->BaseURL()),
       {},
       6,
       {"  upload         FAIL  server certificate not trusted: Post \"",
        "- if the server's certificate comes from a private CA, name the CA's certificate in "
        "SSL_CERT_FILE",
        "(exit status 6)"}},
      {"an option error",
       {"-orvel-url", router_->BaseURL(), "-interval", "often"},
       {},
       2,
       {"  configuration  FAIL  invalid value \"often\" for flag -interval: parse error",
        "  router login   skip", "(exit status 2)"}},
      {"a boolean given its value as the next word",
       [&] {
         auto args = Args(router_->BaseURL(), server_->BaseURL());
         for (const char* word : {"-insecure", "false", "-interval", "30"}) args.push_back(word);
         return args;
       }(),
       {},
       2,
       {"  configuration  FAIL  the agent would not use \"false\" \"-interval\" \"30\": -insecure "
        "takes no separate value and the options end after it; -insecure=false is the form that "
        "gives one",
        "- the service would start without them as if they were not there: correct the options",
        "  router login   skip", "(exit status 2)"}},
      {"a word that is no option, a secret after it",
       {"-orvel-url", router_->BaseURL(), "-server", server_->BaseURL(), "-interval", "10", "30",
        "-timeout", "3s", "-orvel-pwd", fakes::kTestPassword,
        "-token=" + std::string(fakes::kTestToken)},
       {},
       2,
       {"the agent would not use \"30\" \"-timeout\" \"3s\" \"-orvel-pwd\" \"******\" "
        "\"-token=******\": the options end at \"30\", which is no option",
        "(exit status 2)"}},
      {"options after --",
       [&] {
         auto args = Args(router_->BaseURL(), server_->BaseURL());
         for (const char* word : {"-test", "--", "-interval", "5"}) args.push_back(word);
         return args;
       }(),
       {},
       2,
       {"the agent would not use \"-interval\" \"5\": \"--\" ends the options", "(exit status 2)"}},
      {"a password in the router's address",
       Args("http://admin:url-Secret-5@" + router_->BaseURL().substr(7), server_->BaseURL()),
       {},
       2,
       {"  configuration  FAIL  the router address http://admin:******@127.0.0.1:",
        " holds user information",
        "- give the address without it: the user name as -orvel-user, the password in a file of "
        "its own named by ORVEL_PWD_FILE",
        "(exit status 2)"}},
      {"a user in the server's address",
       Args(router_->BaseURL(), "http://host@" + server_->BaseURL().substr(7)),
       {},
       2,
       {"  configuration  FAIL  the server address http://host@127.0.0.1:",
        " holds user information", "the server takes this host's token alone", "(exit status 2)"}},
      {"a scheme mistyped",
       Args("htps://" + router_->BaseURL().substr(7), server_->BaseURL()),
       {},
       2,
       {"  configuration  FAIL  the router address htps://127.0.0.1:",
        " begins with htps://, which the agent does not speak: http:// or https://",
        "- correct -orvel-url, such as https://127.0.0.1:", "(exit status 2)"}},
      {"http:// to a router that speaks HTTPS",
       Args("http://" + tls_router_->BaseURL().substr(8), server_->BaseURL()),
       {},
       4,
       {"  router login   FAIL  the router answered with nothing, closing the connection: ",
        "- if the router's web interface speaks HTTPS, https:// may be meant: correct -orvel-url",
        "(exit status 4)"}},
      {"http:// to a server that speaks HTTPS",
       Args(router_->BaseURL(), "http://" + tls_server_->BaseURL().substr(8)),
       {},
       6,
       {"  upload         FAIL  server answered with nothing: Post \"http://",
        "- if the server speaks HTTPS, https:// may be meant: correct -server", "(exit status 6)"}},
      {"a malformed pin",
       Args(router_->BaseURL(), server_->BaseURL()),
       {"ORVEL_ROUTER_PIN=sha256//x"},
       2,
       {"  configuration  FAIL  " + std::string(kRouterPinMalformed.Prefix()), "(exit status 2)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> env = Trust();
    env.insert(env.end(), c.env.begin(), c.env.end());
    const CheckRun run = RunCheckBinary(c.args, env);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    size_t at = 0;
    for (const std::string& part : c.shown) {
      const size_t found = run.out.find(part, at);
      EXPECT_NE(found, std::string::npos) << "missing, or out of order: " << part << "\n"
                                          << run.out;
      if (found != std::string::npos) at = found + part.size();
    }
    for (const char* secret :
         {fakes::kTestPassword, fakes::kTestToken, "pw-Wrong-3", "tok-Wrong-4", "url-Secret-5"}) {
      EXPECT_THAT(run.out + run.err, Not(HasSubstr(secret)));
    }
  }
}

TEST_F(CheckTest, AChannelWhoseUpgradeGoesUnansweredEndsWithinItsBound) {
  // Has to come before the run. The server still takes uploads, so the run gets as far as the
  // channel, whose failure has a status of its own, 7, apart from the upload's 6.
  server_->SetAnswerUpgrades(false);
  const CheckRun run = RunCheckBinary(Args(router_->BaseURL(), server_->BaseURL()), Trust());
  EXPECT_EQ(run.status, 7) << run.out;
  // Shows that the address and the token were good, which leaves the unanswered upgrade as the
  // cause of the failure.
  EXPECT_THAT(run.out, HasSubstr("  upload         ok    200 OK"));
  EXPECT_THAT(run.out, HasSubstr("  channel        FAIL  server did not answer in time: "));
  EXPECT_THAT(run.out, HasSubstr("(exit status 7)"));
}

// Nothing a peer sends reaches the terminal raw: a reason phrase that would
// set the window's title, clear the screen and draw a verdict of its own.
TEST_F(CheckTest, APeersTextCannotDriveTheTerminal) {
  RawStatusServer hostile(
      "200 \x1b]0;owned\x07\x1b[2J\r  verdict        ok\x9b"
      "1m");
  std::string err;
  ASSERT_TRUE(hostile.Start(&err)) << err;
  const CheckRun run = RunCheckBinary(Args(router_->BaseURL(), hostile.BaseURL()), Trust());
  EXPECT_EQ(run.status, 7) << run.out;
  EXPECT_THAT(run.out,
              HasSubstr("  upload         ok    200 \\x1b]0;owned\\a\\x1b[2J\\r  verdict        "
                        "ok\\x9b1m"));
  for (const char c : run.out + run.err) {
    EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << static_cast<int>(c);
  }
}

// A token short enough to stand inside words: the addresses stay readable,
// the token itself is masked, and the check says it is weak.
TEST_F(CheckTest, AShortTokenIsMaskedAsAWholeValueAndCalledWeak) {
  sim::SimVantleServer::Options options;
  options.token = "t";
  sim::SimVantleServer server(options, events_.Sink());
  std::string err;
  ASSERT_TRUE(server.Start(&err)) << err;
  const CheckRun run =
      RunCheckBinary({"-orvel-url", router_->BaseURL(), "-server", server.BaseURL(), "-orvel-pwd",
                      fakes::kTestPassword, "-token", "t"},
                     Trust());
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_THAT(run.out,
              HasSubstr("; server " + server.BaseURL() + ", token from the option -token"));
  EXPECT_THAT(run.out, HasSubstr("- the token has only 1 character: a weak secret"));
  EXPECT_THAT(run.out, HasSubstr("  channel        ok    connected to ws://127.0.0.1:" +
                                 std::to_string(server.port()) +
                                 "/api/clients/report?token=******, upgraded"));
}

// The configuration step alone: no router, no server, no exchange with
// either, and that step's status.
TEST_F(CheckTest, OfflineChecksTheConfigurationAndReachesNothing) {
  std::vector<std::string> args = {"--offline"};
  for (std::string& arg : Args(router_->BaseURL(), server_->BaseURL())) args.push_back(arg);
  CheckRun run = RunCheckBinary(args, Trust());
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("  configuration  ok    router " + router_->BaseURL()));
  EXPECT_THAT(run.out, HasSubstr("  router login   skip  not run: --offline reaches neither the "
                                 "router nor the server\n"));
  EXPECT_THAT(run.out, HasSubstr("  verdict        ok    the configuration can be used; the router "
                                 "and the server were not reached\n"));

  args.push_back("-insecure");
  args.push_back("false");
  run = RunCheckBinary(args, Trust());
  EXPECT_EQ(run.status, 2) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("  configuration  FAIL  the agent would not use \"false\""));
  EXPECT_THAT(run.out, HasSubstr("(exit status 2)"));

  EXPECT_EQ(router_->logins(), 0);
  EXPECT_EQ(router_->calls(), 0);
  EXPECT_TRUE(events_.All().empty());
}

// What orvel-agent-setup asks the admin about: the pin of a router key that
// was refused, and nothing when the router was trusted or not reached; the
// file is replaced whole each time.
TEST_F(CheckTest, WritesThePinOfARefusedRouterKeyAndNothingElse) {
  fakes::TempDir dir("orvel-check-pin");
  ASSERT_FALSE(dir.path().empty());
  const std::string pin_file = dir.path() + "/pin";
  // The pin of the key the router presents. It is expected in the file even when ORVEL_ROUTER_PIN
  // names another key, since the admin has to compare the presented one.
  const std::string pin = pki_->router->Pin();
  struct Case {
    std::string name;
    std::string router;
    std::vector<std::string> env;
    int status;
    // The whole content of the file afterwards. A file that cannot be opened reads as empty too,
    // so "" stands for an emptied file as well as for a removed one.
    std::string written;
  } cases[] = {
      {"a router's own certificate, no pin", tls_router_->BaseURL(), {}, 4, pin + "\n"},
      {"a pin that is not its key's",
       tls_router_->BaseURL(),
       {"ORVEL_ROUTER_PIN=" + pki_->untrusted->Pin()},
       4,
       pin + "\n"},
      {"trusted by its pin", tls_router_->BaseURL(), {"ORVEL_ROUTER_PIN=" + pin}, 0, ""},
      {"no router", fakes::DeadURL(), {}, 4, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The old text differs from each expected content, so a file left alone or appended to fails
    // the case. The temporary stream closes at the end of this statement, before the binary
    // starts.
    std::ofstream(pin_file) << "left from before\n";
    std::vector<std::string> env = Trust();
    env.insert(env.end(), c.env.begin(), c.env.end());
    std::vector<std::string> args = {"--write-pin", pin_file};
    // The list that Args returns lives until the loop ends, so its strings can be moved out.
    for (std::string& arg : Args(c.router, server_->BaseURL())) args.push_back(std::move(arg));
    const CheckRun run = RunCheckBinary(args, env);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    std::ifstream in(pin_file, std::ios::binary);
    // The extra parentheses around the first iterator are needed: without them the line would
    // declare a function instead of a string.
    const std::string written((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    EXPECT_EQ(written, c.written);
  }
}

// Root runs the check, and a pin file's name may be in a folder others can
// write to: a link planted there is refused, not followed to what it names.
TEST_F(CheckTest, APinIsNeverWrittenThroughALinkPlantedInItsPlace) {
  fakes::TempDir dir("orvel-check-pin-link");
  ASSERT_FALSE(dir.path().empty());
  const std::string victim = dir.path() + "/victim";
  const std::string pin_file = dir.path() + "/pin";
  std::ofstream(victim) << "keep\n";
  ASSERT_EQ(::symlink(victim.c_str(), pin_file.c_str()), 0);
  std::vector<std::string> args = {"--write-pin", pin_file};
  for (std::string& arg : Args(tls_router_->BaseURL(), server_->BaseURL())) {
    args.push_back(std::move(arg));
  }
  const CheckRun run = RunCheckBinary(args, Trust());
  EXPECT_EQ(run.status, 4) << run.out << run.err;
  EXPECT_THAT(run.err, HasSubstr("orvel-agent-check: cannot write \"" + pin_file +
                                 "\": is a symbolic link, which is not followed"));
  std::ifstream in(victim, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
            "keep\n");
}

// The instance's files in a directory of the test's own, root-only as the
// packaged unit keeps them.
class InstanceCheckTest : public CheckTest {
 protected:
  // Opening the file truncates it, so writing a name a second time replaces its content; the last
  // test relies on this for home.env. The mode is set once the stream has closed.
  void Write(const std::string& name, const std::string& content) {
    const std::string path = dir_.path() + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    ::chmod(path.c_str(), 0600);
  }
  // Leaves out Trust() on purpose: the trust has to come from the instance's own files. What a
  // test passes in `extra_env` plays the part of the caller's environment.
  CheckRun Check(const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> args = {"--instance", "home", "--config-dir", dir_.path()};
    return RunCheckBinary(args, extra_env);
  }

  // GoogleTest builds a new fixture for each test, so each one starts with an empty directory and
  // no file carries over.
  fakes::TempDir dir_{"orvel-check"};
};

TEST_F(InstanceCheckTest, ReadsTheFilesAsTheUnitDoesAndNothingOfTheCallersEnvironment) {
  ASSERT_FALSE(dir_.path().empty());
  // Holds forms an admin may write: a comment line, a quoted value, and two spaces between
  // options. The run has to get through all of them to end with 0.
  Write("home.env", "# settings\nORVEL_URL=" + router_->BaseURL() +
                        "\nORVEL_USER=admin\nVANTLE_SERVER=\"" + tls_server_->BaseURL() +
                        "\"\nORVEL_AGENT_OPTS=-interval 2  -timeout 5s\n");
  // This file ends in a newline that is not part of the password, while the token's file below has
  // none; the login and the upload have to succeed with both.
  Write("home.pwd", std::string(fakes::kTestPassword) + "\n");
  Write("home.token", fakes::kTestToken);
  // The server's CA comes from the instance's own file: the caller's
  // variables (a token, a trust store) are not the service's.
  Write("home.ca", pki_->ca->CertPem());
  // Both variables would spoil the run if they were used: the wrong token ends in status 6, as in
  // the case table, and the trust store names a file that does not exist. Status 0 therefore shows
  // that neither counted.
  const CheckRun run = Check({"VANTLE_TOKEN=tok-Wrong-4", "SSL_CERT_FILE=/nonexistent"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  // The success alone would not tell where the values came from; these lines name the file behind
  // each one.
  EXPECT_THAT(run.out, HasSubstr("orvel-agent-check: instance home (" + dir_.path() + "/home.env"));
  EXPECT_THAT(run.out, HasSubstr("password from " + dir_.path() + "/home.pwd"));
  EXPECT_THAT(run.out, HasSubstr("token from " + dir_.path() + "/home.token"));
  EXPECT_THAT(run.out, HasSubstr("private CA " + dir_.path() + "/home.ca"));
  EXPECT_THAT(run.out + run.err, Not(HasSubstr(fakes::kTestPassword)));
  EXPECT_THAT(run.out + run.err, Not(HasSubstr(fakes::kTestToken)));
}

// The setup checks the files it is about to install and deletes them when
// the check fails: its advice names the setup's flags, never those files.
TEST_F(InstanceCheckTest, AdviceForTheSetupSpeaksOfItsFlags) {
  ASSERT_FALSE(dir_.path().empty());
  Write("home.pwd", "pw-Wrong-3");
  Write("home.token", fakes::kTestToken);
  Write("home.ca", pki_->ca->CertPem());
  const std::string pin = pki_->router->Pin();
  struct Case {
    std::string name;
    std::vector<std::string> env;
    int status;
    std::vector<std::string> shown, not_shown;
  } cases[] = {
      {"a router's own certificate",
       {},
       4,
       {"password from --password-file (or the prompt)", "token from --token-file (or the prompt)",
        "; private CA from --ca-file", "give --router-pin " + pin},
       {"ORVEL_ROUTER_PIN", "orvel-agent-setup asks", ".pwd", ".token", ".ca", "running instance"}},
      {"a pin that is not the router key's",
       {"ORVEL_ROUTER_PIN=sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="},
       4,
       {"the router presented a key that --router-pin does not name: ",
        "give it with --router-pin"},
       {"ORVEL_ROUTER_PIN"}},
      {"a wrong password",
       {"ORVEL_ROUTER_PIN=" + pin},
       3,
       {"- the password comes from --password-file (or the prompt)"},
       {".pwd"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string env = "ORVEL_URL=" + tls_router_->BaseURL() +
                      "\nORVEL_USER=admin\nVANTLE_SERVER=" + server_->BaseURL() + "\n";
    for (const std::string& line : c.env) env += line + "\n";
    Write("home.env", env);
    const CheckRun run = RunCheckBinary(
        {"--instance", "home", "--config-dir", dir_.path(), "--advice", "setup"}, {});
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    for (const std::string& part : c.shown) EXPECT_THAT(run.out, HasSubstr(part));
    for (const std::string& part : c.not_shown) EXPECT_THAT(run.out, Not(HasSubstr(part)));
  }

  // Offline, options the agent would drop: the setup's --options is named.
  Write("home.env", "ORVEL_URL=" + router_->BaseURL() + "\nORVEL_USER=admin\nVANTLE_SERVER=" +
                        server_->BaseURL() + "\nORVEL_AGENT_OPTS=-insecure false\n");
  CheckRun run = RunCheckBinary(
      {"--instance", "home", "--config-dir", dir_.path(), "--offline", "--advice", "setup"}, {});
  EXPECT_EQ(run.status, 2) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("-insecure=false is the form that gives one"));
  EXPECT_THAT(run.out, HasSubstr("- the service would start without them as if they were not "
                                 "there: correct --options\n"));
  // The same without --advice: the settings file.
  run = RunCheckBinary({"--instance", "home", "--config-dir", dir_.path(), "--offline"}, {});
  EXPECT_EQ(run.status, 2) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("correct ORVEL_AGENT_OPTS in " + dir_.path() + "/home.env\n"));

  // A password in the router's address points to the instance's password
  // file, or to the setup's flag.
  Write("home.env", "ORVEL_URL=http://admin:url-Secret-5@" + router_->BaseURL().substr(7) +
                        "\nORVEL_USER=admin\nVANTLE_SERVER=" + server_->BaseURL() + "\n");
  run = RunCheckBinary({"--instance", "home", "--config-dir", dir_.path(), "--offline"}, {});
  EXPECT_EQ(run.status, 2) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("the user name as ORVEL_USER in " + dir_.path() +
                                 "/home.env, the password in " + dir_.path() + "/home.pwd\n"));
  run = RunCheckBinary(
      {"--instance", "home", "--config-dir", dir_.path(), "--offline", "--advice", "setup"}, {});
  EXPECT_THAT(
      run.out,
      HasSubstr("the user name as --user, the password in --password-file (or the prompt)"));
  EXPECT_THAT(run.out + run.err, Not(HasSubstr("url-Secret-5")));
}

// A settings file that systemd would refuse whole: the check refuses it too,
// naming the variable.
TEST_F(InstanceCheckTest, AValueThatIsNotUtf8IsRefusedNamingItsVariable) {
  ASSERT_FALSE(dir_.path().empty());
  Write("home.env", "ORVEL_URL=" + router_->BaseURL() +
                        "\nORVEL_USER=adm\xe9n\nVANTLE_SERVER=" + server_->BaseURL() + "\n");
  Write("home.pwd", fakes::kTestPassword);
  Write("home.token", fakes::kTestToken);
  const CheckRun run = Check();
  EXPECT_EQ(run.status, 2) << run.out << run.err;
  EXPECT_THAT(run.err, HasSubstr("home.env\": the value of ORVEL_USER is not UTF-8: systemd "
                                 "would refuse the whole file"));
}

// Three runs over one directory. Between them files are added or replaced, so that each run gets
// past the previous error and stops at the next: the settings file, then the password, then the
// server address.
TEST_F(InstanceCheckTest, MissingFilesAreConfigurationErrorsThatNameTheFile) {
  ASSERT_FALSE(dir_.path().empty());
  // No settings file: no such instance.
  CheckRun run = Check();
  EXPECT_EQ(run.status, 2);
  // Without settings the message is looked for on stderr; the two later errors are looked for in
  // the report on stdout, as a failed configuration step.
  EXPECT_THAT(run.err, HasSubstr("cannot read \"" + dir_.path() + "/home.env\""));
  EXPECT_THAT(run.err, HasSubstr("orvel-agent-setup home makes one"));

  // Complete this time, and the token is there too, so the password is the one thing the run can
  // miss.
  Write("home.env", "ORVEL_URL=" + router_->BaseURL() +
                        "\nORVEL_USER=admin\nVANTLE_SERVER=" + server_->BaseURL() + "\n");
  Write("home.token", fakes::kTestToken);
  // A password file named with a typo: the service would not start.
  Write("hoem.pwd", fakes::kTestPassword);
  run = Check();
  EXPECT_EQ(run.status, 2) << run.out;
  // Built from the agent's own message, so its wording is kept in one place. The last argument is
  // the path where the password was expected, which lets an admin spot the misspelt name beside
  // it.
  EXPECT_THAT(run.out,
              HasSubstr("  configuration  FAIL  " +
                        kMissingSecret.Format({"router password", "orvel-pwd", "ORVEL_PWD",
                                               "ORVEL_PWD_FILE", dir_.path() + "/home.pwd"})));

  // No server address: the unit would pass an empty one.
  Write("home.pwd", fakes::kTestPassword);
  // Replaces the earlier settings with the same ones less VANTLE_SERVER, now that the password is
  // in place.
  Write("home.env", "ORVEL_URL=" + router_->BaseURL() + "\nORVEL_USER=admin\n");
  run = Check();
  EXPECT_EQ(run.status, 2) << run.out;
  EXPECT_THAT(run.out, HasSubstr("  configuration  FAIL  no server address: VANTLE_SERVER is "
                                 "empty\n"));
  // The advice has to name the variable and the instance's file, since an admin of an installed
  // instance edits that file and does not type the options.
  EXPECT_THAT(run.out, HasSubstr("- set VANTLE_SERVER in " + dir_.path() + "/home.env\n"));
}

}  // namespace
}  // namespace orvel
