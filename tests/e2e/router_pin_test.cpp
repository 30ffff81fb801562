// The built agent trusting a router by its key: a router with a self-signed
// certificate of its own (naming neither the address the agent uses nor any
// CA), and a monitoring server whose certificate comes from a private CA that
// SSL_CERT_FILE names. Every run points the agent at servers on 127.0.0.1.
#include <openssl/ssl.h>
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent_messages.h"
#include "agent_command.h"
#include "fakes/child_process.h"
#include "fakes/logged.h"
#include "fakes/sim_event_log.h"
#include "fakes/text_lines.h"
#include "net/tls.h"
#include "report/report_messages.h"
#include "router/router_messages.h"
#include "sim/fake_router.h"
#include "sim/sim_vantle_server.h"
#include "sim/test_certs.h"

namespace orvel {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Gives each test a fresh set of certificates and a TLS router that presents one of them. The
// tests vary the pins, the options and the certificates, run the built agent, and judge it by exit
// code, standard error, the router's login count and what the monitoring server recorded.
class RouterPinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    pki_ = sim::TestPki::Create(&err);
    ASSERT_TRUE(pki_) << err;
    router_ = std::make_unique<sim::FakeRouter>(
        sim::FakeRouter::Config{"admin", "tulip", pki_->router->CertPem(), pki_->router->KeyPem()});
    ASSERT_TRUE(router_->Start());
    // Over plain HTTP no certificate would be checked and the pin cases would prove nothing, so
    // the scheme is asserted first.
    ASSERT_EQ(router_->BaseURL().substr(0, 8), "https://");
  }

  // Owns the certificates that the tests refer to by reference and raw pointer, so it has to last
  // for the whole test.
  std::unique_ptr<sim::TestPki> pki_;
  std::unique_ptr<sim::FakeRouter> router_;
};

// Runs one agent per table row. Rows differ in the pins, in whether the server's certificate comes
// from the trusted CA, and in -insecure, which lets an untrusted server through but does not
// rescue a wrong router pin.
TEST_F(RouterPinTest, ThePinAloneDecidesForTheRouterAndNeverForTheServer) {
  const std::string pin = pki_->router->Pin();
  // The key of the untrusted certificate doubles as the wrong pin, so it is well formed and fails
  // only by not matching.
  const std::string other = pki_->untrusted->Pin();
  ASSERT_NE(pin, other);
  const std::string login_error = "Post \"" + router_->BaseURL() + "/Action/login\": ";
  // A refused login names the pin the router presented, not the one configured, so the wrong-pin
  // rows expect it too.
  const std::string named = " (the certificate's pin: " + pin + ")";
  // The outcomes differ in how the agent ends: it runs until signalled and exits 0 for kReports
  // and kServerRefused, but stops by itself with 1 for kLoginRefused and 2 for kOptionError.
  enum class Expect { kReports, kLoginRefused, kServerRefused, kOptionError };
  struct Case {
    std::string name;
    // Goes into ORVEL_ROUTER_PIN as it stands; several pins are separated by semicolons and one
    // match is enough.
    std::string pins;
    bool server_trusted;
    std::vector<std::string> extra;
    Expect expect;
    std::string error;  // the login error, or the option error
  } cases[] = {
      {"the right pin", pin, true, {}, Expect::kReports, ""},
      {"one of two pins", other + ";" + pin, true, {}, Expect::kReports, ""},
      {"no pin",
       "",
       true,
       {},
       Expect::kLoginRefused,
       kLoginRequestError.Format(
           {login_error + "SSL certificate problem: self-signed certificate" + named})},
      {"a wrong pin",
       other,
       true,
       {},
       Expect::kLoginRefused,
       kLoginRequestError.Format(
           {login_error + "SSL: public key does not match pinned public key" + named})},
      {"a wrong pin, insecure",
       other,
       true,
       {"-insecure"},
       Expect::kLoginRefused,
       kLoginRequestError.Format(
           {login_error + "SSL: public key does not match pinned public key" + named})},
      {"the right pin, an untrusted server", pin, false, {}, Expect::kServerRefused, ""},
      {"the right pin, an untrusted server, insecure",
       pin,
       false,
       {"-insecure"},
       Expect::kReports,
       ""},
      {"a malformed pin",
       "sha256//" + pin.substr(9),
       true,
       {},
       Expect::kOptionError,
       kRouterPinMalformed.Format(
           {"\"sha256//" + pin.substr(9) + "\" is not sha256// followed by"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the server, which reports into it through the sink, so it is destroyed after
    // the server.
    fakes::SimEventLog events;
    sim::SimVantleServer::Options options;
    options.tls = sim::ServerTlsContext(c.server_trusted ? *pki_->server : *pki_->untrusted);
    ASSERT_TRUE(options.tls);
    sim::SimVantleServer server(options, events.Sink());
    std::string err;
    ASSERT_TRUE(server.Start(&err)) << err;
    // All rows share the fixture's router and its count keeps growing, so each row compares
    // against its own starting value.
    const int logins_before = router_->logins();

    std::vector<std::string> args = {"-orvel-url",     router_->BaseURL(), "-server",
                                     server.BaseURL(), "-interval",        "0.2"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    fakes::ChildProcess agent(
        fakes::AgentArgv(args),
        {"SSL_CERT_FILE=" + pki_->ca->cert_path(), "SSL_CERT_DIR=", "ORVEL_ROUTER_PIN=" + c.pins});
    ASSERT_TRUE(agent.started());
    switch (c.expect) {
      case Expect::kReports:
        // Samples travel over the channel and uploads are separate requests, so both connections
        // to the server have to pass their certificate check.
        EXPECT_TRUE(events.WaitFor(sim::SimEvent::kSample, 2, 20s)) << agent.Stderr();
        EXPECT_TRUE(events.WaitFor(sim::SimEvent::kUpload, 1, 20s)) << agent.Stderr();
        agent.Signal(SIGTERM);
        EXPECT_EQ(agent.Wait(10s), 0);
        EXPECT_THAT(agent.Stderr(), Not(HasSubstr(kLoginRequestError.Prefix())));
        break;
      case Expect::kLoginRefused:
        // No signal is sent here: a refused login at start-up ends the agent by itself.
        EXPECT_EQ(agent.Wait(20s), 1);
        // ElementsAre with one matcher also demands that the error is logged exactly once. Only
        // the end is compared because a log line starts with its time.
        EXPECT_THAT(fakes::LinesWith(agent.Stderr(), kLoginRequestError.Prefix()),
                    ::testing::ElementsAre(::testing::EndsWith(" " + c.error)));
        EXPECT_THAT(agent.Stderr(), HasSubstr(fakes::LoggedLine(kLoginFailed)));
        // The handshake fails before any credentials are sent, so the router counts no login.
        EXPECT_EQ(router_->logins(), logins_before);
        break;
      case Expect::kServerRefused: {
        // An unreachable channel does not end the agent, so the test waits for the failure to be
        // logged and then stops it.
        ASSERT_TRUE(agent.WaitForStderr(kWsConnectFailed.Prefix(), 20s)) << agent.Stderr();
        agent.Signal(SIGTERM);
        EXPECT_EQ(agent.Wait(10s), 0);
        // The pin did its work: the router accepted one login although the server was refused.
        EXPECT_EQ(router_->logins(), logins_before + 1);
        EXPECT_THAT(fakes::LinesWith(agent.Stderr(), kUploadAnswered.Prefix()),
                    ::testing::IsEmpty());
        const auto upload = fakes::LinesWith(agent.Stderr(), kUploadFailed.Prefix());
        ASSERT_EQ(upload.size(), 1u) << agent.Stderr();
        EXPECT_THAT(upload[0], HasSubstr("self-signed certificate"));
        const auto channel = fakes::LinesWith(agent.Stderr(), kWsConnectFailed.Prefix());
        ASSERT_FALSE(channel.empty());
        EXPECT_THAT(channel[0], HasSubstr("certificate"));
        // Pins concern the router alone, so the server's refusal must not suggest one.
        EXPECT_THAT(agent.Stderr(), Not(HasSubstr("sha256//")));
        EXPECT_TRUE(events.All().empty());
        break;
      }
      case Expect::kOptionError:
        EXPECT_EQ(agent.Wait(10s), 2);
        // The malformed pin loses the first character after the eight of "sha256//", hence
        // substr(9). The expected text stops at "followed by", so only the start is compared.
        EXPECT_THAT(agent.Stderr(), ::testing::StartsWith(c.error));
        EXPECT_EQ(router_->logins(), logins_before);
        break;
    }
  }
}

// A certificate whose name is only in its subject's common name, with no
// subject alternative name, is refused wherever a certificate's name is
// checked: the router without a pin, the upload and the channel. A pin
// trusts the key and checks no name, so a pinned router keeps working.
TEST_F(RouterPinTest, ANameOnlyInTheCommonNameIsRefusedUnlessPinned) {
  std::string err;
  // This is the very address the agent connects to, so the name is right and only its place in the
  // certificate is wrong.
  const sim::TestCertNames only_common_name = sim::OnlyCommonName("127.0.0.1");
  // Signed by the CA the agent trusts, which leaves the name check as the only reason to refuse
  // it.
  const auto router_cn = sim::TestCert::CreateSignedBy(*pki_->ca, only_common_name, &err);
  ASSERT_TRUE(router_cn) << err;
  const auto server_cn = sim::TestCert::CreateSignedBy(*pki_->ca, only_common_name, &err);
  ASSERT_TRUE(server_cn) << err;
  // The control: same CA, but with the default names, which the agent accepts without a pin.
  const auto router_named = sim::TestCert::CreateSignedBy(*pki_->ca, {}, &err);
  ASSERT_TRUE(router_named) << err;
  const std::string refused = kNoSubjectAltNameText;

  struct Case {
    std::string name;
    // Borrowed from the owners above and from pki_, which outlive the table.
    const sim::TestCert* router;
    bool pinned;
    const sim::TestCert* server;
    bool reports;
  } cases[] = {
      {"both named in subject alternative names", router_named.get(), false, pki_->server.get(),
       true},
      {"a router named only in its common name", router_cn.get(), false, pki_->server.get(), false},
      {"the same router, pinned", router_cn.get(), true, pki_->server.get(), true},
      {"a server named only in its common name", router_cn.get(), true, server_cn.get(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs its own router because the certificate is fixed at construction; the
    // fixture's router_ is not used here.
    sim::FakeRouter router(
        sim::FakeRouter::Config{"admin", "tulip", c.router->CertPem(), c.router->KeyPem()});
    ASSERT_TRUE(router.Start());
    fakes::SimEventLog events;
    sim::SimVantleServer::Options options;
    options.tls = sim::ServerTlsContext(*c.server);
    ASSERT_TRUE(options.tls);
    sim::SimVantleServer server(options, events.Sink());
    ASSERT_TRUE(server.Start(&err)) << err;
    fakes::ChildProcess agent(fakes::AgentArgv({"-orvel-url", router.BaseURL(), "-server",
                                                server.BaseURL(), "-interval", "0.2"}),
                              {"SSL_CERT_FILE=" + pki_->ca->cert_path(), "SSL_CERT_DIR=",
                               "ORVEL_ROUTER_PIN=" + (c.pinned ? c.router->Pin() : "")});
    ASSERT_TRUE(agent.started());
    if (c.reports) {
      EXPECT_TRUE(events.WaitFor(sim::SimEvent::kSample, 2, 20s)) << agent.Stderr();
      EXPECT_TRUE(events.WaitFor(sim::SimEvent::kUpload, 1, 20s)) << agent.Stderr();
      agent.Signal(SIGTERM);
      EXPECT_EQ(agent.Wait(10s), 0);
      EXPECT_THAT(agent.Stderr(), Not(HasSubstr(refused)));
    } else if (c.server == pki_->server.get()) {
      // With the fixture's good server, a row that does not report can only have failed at the
      // router, which ends the agent with 1.
      EXPECT_EQ(agent.Wait(20s), 1);
      EXPECT_THAT(fakes::LinesWith(agent.Stderr(), fakes::LoggedStart(kLoginRequestError)),
                  ::testing::ElementsAre(
                      ::testing::EndsWith("/Action/login\": SSL certificate problem: " + refused +
                                          " (the certificate's pin: " + c.router->Pin() + ")")));
    } else {
      // The router is pinned in this row, so the login succeeds and the agent keeps running while
      // the server is refused.
      ASSERT_TRUE(agent.WaitForStderr(fakes::LoggedStart(kWsConnectFailed), 20s)) << agent.Stderr();
      agent.Signal(SIGTERM);
      EXPECT_EQ(agent.Wait(10s), 0);
      // The token is masked in the logged address, and the line ends with the reason, so no pin is
      // added as it is for the router.
      EXPECT_THAT(fakes::LinesWith(agent.Stderr(), fakes::LoggedStart(kUploadFailed)),
                  ::testing::ElementsAre(::testing::EndsWith(
                      "uploadBasicInfo?token=******\": SSL certificate problem: " + refused)));
      // Contains allows for further failed attempts, since the channel is retried. Its wording
      // before the shared reason differs from the upload's.
      EXPECT_THAT(fakes::LinesWith(agent.Stderr(), fakes::LoggedStart(kWsConnectFailed)),
                  ::testing::Contains(
                      ::testing::HasSubstr(std::string(kWsConnectFailed.Prefix()) +
                                           "tls: failed to verify certificate: " + refused)));
      EXPECT_TRUE(events.All().empty());
    }
  }
}

}  // namespace
}  // namespace orvel
