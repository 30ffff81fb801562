// The built agent under a system clock that is wrong at start or jumps while
// it runs, as on a board without a real-time clock before and after its time
// is set: libfaketime (LD_PRELOAD) fakes the wall clock from a file that the
// test rewrites (FAKETIME_TIMESTAMP_FILE, read again on every call with
// FAKETIME_NO_CACHE=1), the steady clock stays real
// (FAKETIME_DONT_FAKE_MONOTONIC=1). The agent talks to orvel-sim --tls on
// 127.0.0.1 and trusts its certificate through SSL_CERT_FILE.
//
// libfaketime cannot come before a sanitizer's runtime in the preload order,
// and preloading it into a wrapper of ORVEL_AGENT_CMD fakes the wrong
// program: those runs skip.
#include <glob.h>
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "agent_command.h"
#include "fakes/child_process.h"
#include "fakes/logged.h"
#include "fakes/temp_dir.h"
#include "fakes/text_lines.h"
#include "fakes/wait_until.h"
#include "net/wrong_clock.h"
#include "report/report_messages.h"
#include "router/router_messages.h"
#include "sim/fake_router.h"
#include "sim/test_certs.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ORVEL_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ORVEL_SANITIZED 1
#endif
#endif

namespace orvel {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kClockWait = 20s;
// The clock line as a clock in 1970 makes it, up to the seconds.
const std::string kClockLine = std::string(kWrongClock.Prefix()) + "1970/01/01 00:00:";

// Debian's libfaketime, the variant for programs with threads.
std::string FakeTimeLibrary() {
  glob_t found{};
  std::string path;
  if (::glob("/usr/lib/*/faketime/libfaketimeMT.so.1", 0, nullptr, &found) == 0 &&
      found.gl_pathc > 0) {
    path = found.gl_pathv[0];
  }
  ::globfree(&found);
  return path;
}

class ClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef ORVEL_SANITIZED
    GTEST_SKIP() << "libfaketime cannot be preloaded into a sanitized agent";
#endif
    if (std::getenv("ORVEL_AGENT_CMD") != nullptr) {
      GTEST_SKIP() << "libfaketime would be preloaded into ORVEL_AGENT_CMD's wrapper";
    }
    library_ = FakeTimeLibrary();
    ASSERT_FALSE(library_.empty()) << "no libfaketime: scripts/install-deps installs it";
    ASSERT_FALSE(dir_.path().empty());
    cert_ = dir_.path() + "/sim.pem";
    clock_file_ = dir_.path() + "/faketime";
    sim_ = std::make_unique<fakes::ChildProcess>(
        std::vector<std::string>{ORVEL_SIM_BIN, "--tls", "--cert-out", cert_});
    ASSERT_TRUE(sim_->WaitForStdout("\nserver: ", kClockWait)) << sim_->Stderr();
    const std::vector<std::string> lines = fakes::Lines(sim_->Stdout());
    ASSERT_GE(lines.size(), 2u);
    router_ = lines[0].substr(lines[0].find(' ') + 1);
    server_ = lines[1].substr(lines[1].find(' ') + 1);
    ASSERT_THAT(router_, ::testing::StartsWith("https://127.0.0.1:"));
    // The simulated router has a certificate of its own, trusted by its pin.
    ASSERT_TRUE(sim_->WaitForStdout("\nrouter pin: ", kClockWait)) << sim_->Stdout();
    for (const std::string& line : fakes::Lines(sim_->Stdout())) {
      if (line.rfind("router pin: ", 0) == 0) router_pin_ = line.substr(12);
    }
    ASSERT_THAT(router_pin_, ::testing::StartsWith("sha256//"));
  }

  // What the agent's clock reads from now on: an offset from the real time,
  // in libfaketime's words ("+0", "-3600").
  void SetClock(const std::string& offset) {
    // Renamed into place: the agent never reads half a file.
    const std::string next = clock_file_ + ".next";
    {
      std::ofstream out(next, std::ios::trunc);
      out << offset << "\n";
    }
    std::filesystem::rename(next, clock_file_);
  }
  // The clock a few seconds into 1 January 1970.
  void SetClockTo1970() { SetClock("-" + std::to_string(std::time(nullptr) - 7)); }

  std::unique_ptr<fakes::ChildProcess> StartAgent(const std::vector<std::string>& extra,
                                                  const std::string& router_pin = "") {
    std::vector<std::string> args = {"-orvel-url", router_, "-server", server_, "-test"};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<fakes::ChildProcess>(
        fakes::AgentArgv(args),
        std::vector<std::string>{"LD_PRELOAD=" + library_, "FAKETIME_TIMESTAMP_FILE=" + clock_file_,
                                 "FAKETIME_NO_CACHE=1", "FAKETIME_DONT_FAKE_MONOTONIC=1",
                                 "SSL_CERT_FILE=" + cert_, "SSL_CERT_DIR=", "TZ=UTC",
                                 "ORVEL_ROUTER_PIN=" + router_pin});
  }

  int SimCount(const std::string& start) const {
    int n = 0;
    for (const std::string& line : fakes::Lines(sim_->Stdout())) n += line.rfind(start, 0) == 0;
    return n;
  }

  fakes::TempDir dir_{"orvel-clock"};
  std::string library_;
  std::string cert_;
  std::string clock_file_;
  std::unique_ptr<fakes::ChildProcess> sim_;
  std::string router_;
  std::string router_pin_;
  std::string server_;
};

// A board that boots in 1970: every certificate looks not yet valid, so the
// start-up login fails with the status a service manager restarts, and one
// line says why. Once the clock is set, the next start (the unit's restart)
// logs in. The router here has a certificate that the agent checks (from a
// CA of the test's own, naming 127.0.0.1), as a router with a CA's
// certificate has; a pinned one is trusted by its key alone, whatever the
// clock.
TEST_F(ClockTest, AClockIn1970FailsTheStartSaysWhyAndTheRestartWorks) {
  std::string err;
  const sim::TestCertNames ca_names = sim::OnlyCommonName("orvel clock test CA");
  const auto ca = sim::TestCert::Create(ca_names, &err);
  ASSERT_TRUE(ca) << err;
  const auto router_cert = sim::TestCert::CreateSignedBy(*ca, {}, &err);
  ASSERT_TRUE(router_cert) << err;
  sim::FakeRouter router(
      sim::FakeRouter::Config{"admin", "tulip", router_cert->CertPem(), router_cert->KeyPem()});
  ASSERT_TRUE(router.Start());
  cert_ = ca->cert_path();
  const std::vector<std::string> args = {"-orvel-url", router.BaseURL(), "-server",
                                         server_,      "-interval",      "0.2"};

  SetClockTo1970();
  auto agent = StartAgent(args);
  EXPECT_EQ(agent->Wait(kClockWait), 1) << agent->Stderr();
  const std::vector<std::string> lines = fakes::Lines(agent->Stderr());
  const auto failure = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find(fakes::LoggedStart(kLoginRequestError)) != std::string::npos;
  });
  ASSERT_NE(failure, lines.end()) << agent->Stderr();
  EXPECT_THAT(*failure, HasSubstr("SSL certificate problem: certificate is not yet valid"));
  // Right after it, before the agent's own verdict.
  ASSERT_LT(failure + 2, lines.end()) << agent->Stderr();
  EXPECT_THAT(failure[1], HasSubstr(kClockLine));
  EXPECT_THAT(failure[1], HasSubstr(", before this agent was built ("));
  EXPECT_THAT(failure[2], ::testing::EndsWith(" " + kLoginFailed.Format()));
  EXPECT_EQ(fakes::LinesWith(agent->Stderr(), kClockLine).size(), 1u);
  EXPECT_EQ(router.logins(), 0);

  SetClock("+0");
  agent = StartAgent(args);
  EXPECT_TRUE(fakes::WaitUntil([&] { return router.logins() >= 1; }, kClockWait))
      << agent->Stderr();
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(10s), 0);
  EXPECT_THAT(agent->Stderr(), Not(HasSubstr(std::string(kWrongClock.Prefix()))));
  EXPECT_THAT(agent->Stderr(), Not(HasSubstr(fakes::LoggedStart(kLoginRequestError))));
}

// A board whose clock is set while the agent runs: forward from 1970 to now
// (the router is pinned, so it answers meanwhile), then back by an hour. The
// channel and the upload say once each why they fail in 1970, however many
// attempts fail; once the clock is right the channel comes up and one upload
// follows at once. Set back, the clock holds nothing up: the channel stays
// up, samples keep coming, and the next upload comes one info-interval after
// the last, not an hour later.
TEST_F(ClockTest, AClockSetForwardThenBackKeepsTheScheduleAndTheChannel) {
  SetClockTo1970();
  auto agent = StartAgent({"-interval", "1", "-info-interval", "1"}, router_pin_);
  ASSERT_TRUE(agent->WaitForStderr(fakes::LoggedStart(kWsConnectFailed), kClockWait))
      << agent->Stderr();
  // Two more attempts of the channel, 5 s apart.
  ASSERT_TRUE(fakes::WaitUntil(
      [&] { return agent->CountInStderr(fakes::LoggedStart(kWsConnectFailed)) >= 3; }, 30s))
      << agent->Stderr();
  const std::string in_1970 = agent->Stderr();
  EXPECT_THAT(in_1970, HasSubstr("certificate is not yet valid"));
  EXPECT_EQ(fakes::LinesWith(in_1970, kClockLine).size(), 2u)
      << "one for the upload, one for the channel\n"
      << in_1970;
  EXPECT_EQ(SimCount("upload "), 0);

  SetClock("+0");
  const auto set = Clock::now();
  ASSERT_TRUE(fakes::WaitUntil(
      [&] { return SimCount("ws connected") == 1 && SimCount("upload ") == 1; }, kClockWait))
      << agent->Stderr();
  const auto first_upload = Clock::now();
  EXPECT_LT(first_upload - set, 15s);
  const int samples_then = SimCount("sample ");

  // A few ticks on the set clock.
  ASSERT_TRUE(fakes::WaitUntil([&] { return SimCount("sample ") >= samples_then + 5; }, kClockWait))
      << agent->Stderr();
  SetClock("-3600");
  const auto set_back = Clock::now();
  // Ticks go on.
  ASSERT_TRUE(
      fakes::WaitUntil([&] { return SimCount("sample ") >= samples_then + 15; }, kClockWait))
      << agent->Stderr();
  ASSERT_TRUE(fakes::WaitUntil([&] { return SimCount("upload ") >= 2; }, 90s)) << agent->Stderr();
  const auto second_upload = Clock::now();
  // One info-interval after the first, with room for a tick and a busy machine.
  EXPECT_LT(second_upload - first_upload, 75s);
  EXPECT_GT(second_upload - set_back, 0s);
  EXPECT_EQ(SimCount("upload "), 2) << "no flood";
  EXPECT_EQ(SimCount("ws connected"), 1);
  EXPECT_EQ(SimCount("ws closed"), 0);

  // Before SIGTERM, whose close of the channel its reader may still log.
  const std::string since_set = agent->Stderr().substr(in_1970.size());
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(10s), 0);
  EXPECT_THAT(since_set, Not(HasSubstr(fakes::LoggedStart(kWsDisconnected))));
  EXPECT_THAT(since_set, Not(HasSubstr(fakes::LoggedStart(kUploadFailed))));
  EXPECT_THAT(since_set, Not(HasSubstr(kClockLine)));
}

}  // namespace
}  // namespace orvel
