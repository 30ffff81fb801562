// The built orvel-agent-check against routers and servers of the test's own on
// 127.0.0.1: a verdict and an exit status for each step that can fail, the
// advice an admin needs, never a secret; and an installed instance's files
// read as its unit reads them.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent_messages.h"
#include "agent_command.h"
#include "fakes/child_process.h"
#include "fakes/fake_router.h"
#include "fakes/logged.h"
#include "fakes/sim_event_log.h"
#include "fakes/sim_vantle_server.h"
#include "fakes/temp_dir.h"
#include "fakes/test_certs.h"
#include "fakes/test_secrets.h"
#include "platform/tls.h"
#include "report/report_messages.h"
#include "router/router_messages.h"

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

// A router and servers for every case: plain and TLS, trusted and not.
class CheckTest : public ::testing::Test {
 protected:
  // The certificates come first because the TLS router and two of the servers present them. A
  // failed ASSERT here ends the set-up, and GoogleTest then leaves out the test's body, so no test
  // runs with a peer missing.
  void SetUp() override {
    std::string err;
    pki_ = fakes::TestPki::Create(&err);
    ASSERT_TRUE(pki_) << err;

    router_ = std::make_unique<fakes::FakeRouter>(
        fakes::FakeRouter::Config{"admin", fakes::kTestPassword, "", ""});
    ASSERT_TRUE(router_->Start());
    // Takes the same user and password as the plain router, so a case that swaps one for the other
    // changes the transport and the certificate but not the login.
    tls_router_ = std::make_unique<fakes::FakeRouter>(fakes::FakeRouter::Config{
        "admin", fakes::kTestPassword, pki_->router->CertPem(), pki_->router->KeyPem()});
    ASSERT_TRUE(tls_router_->Start());

    fakes::SimVantleServer::Options plain;
    // Set before the options are copied below, so that all three servers expect the same token.
    plain.token = fakes::kTestToken;
    server_ = std::make_unique<fakes::SimVantleServer>(plain, events_.Sink());
    ASSERT_TRUE(server_->Start(&err)) << err;
    fakes::SimVantleServer::Options trusted = plain;
    trusted.tls = fakes::ServerTlsContext(*pki_->server);
    ASSERT_TRUE(trusted.tls);
    tls_server_ = std::make_unique<fakes::SimVantleServer>(trusted, events_.Sink());
    ASSERT_TRUE(tls_server_->Start(&err)) << err;
    // Copied from the plain options, not from the trusted ones: the two TLS servers differ in
    // their certificate alone, so a refusal of this one comes from trust.
    fakes::SimVantleServer::Options untrusted = plain;
    untrusted.tls = fakes::ServerTlsContext(*pki_->untrusted);
    ASSERT_TRUE(untrusted.tls);
    untrusted_server_ = std::make_unique<fakes::SimVantleServer>(untrusted, events_.Sink());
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

  // Declared ahead of the servers, which are given its sink: members are destroyed in reverse
  // order, so the log outlives them.
  fakes::SimEventLog events_;
  std::unique_ptr<fakes::TestPki> pki_;
  std::unique_ptr<fakes::FakeRouter> router_, tls_router_;
  std::unique_ptr<fakes::SimVantleServer> server_, tls_server_, untrusted_server_;
};

// Runs the binary once per case against the peers of SetUp. The cases follow the order of the
// steps: the configuration fails with 2, a refused login with 3, a router not reached or not
// trusted with 4, an upload with 6. Steps after a failed one are expected as "skip", as the status
// read is after a wrong password.
TEST_F(CheckTest, EachFailingStepHasItsStatusItsLineAndNeverASecret) {
  const std::string pin = pki_->router->Pin();
  const std::string other_pin = pki_->untrusted->Pin();
  // Kept in a variable because a further call may pick another port, and the "no router" case
  // needs the same address in its arguments and in the expected error line.
  const std::string dead = fakes::DeadURL();
  struct Case {
    std::string name;
    std::vector<std::string> args;
    // Added to what Trust() gives, so a case lists just what is special to it, such as the
    // router's pin.
    std::vector<std::string> env;
    int status;
    // Fragments rather than whole lines, cut around what a run may vary: the number of calls
    // answered stands between "  status read    ok    " and " calls answered: CPU " and is not
    // compared.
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
    // Where the next search starts. A fragment of 10 characters found at 40 moves it to 50, so the
    // next one has to come later in the output. A missing fragment leaves it where it was, and the
    // remaining ones are still checked.
    size_t at = 0;
    for (const std::string& part : c.shown) {
      const size_t found = run.out.find(part, at);
      EXPECT_NE(found, std::string::npos) << "missing, or out of order: " << part << "\n"
                                          << run.out;
      if (found != std::string::npos) at = found + part.size();
    }
    // The right secrets and the wrong ones are looked for in each case, whichever of them it
    // passed, and in both streams: a mistyped password is often close to the real one.
    for (const char* secret :
         {fakes::kTestPassword, fakes::kTestToken, "pw-Wrong-3", "tok-Wrong-4"}) {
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
