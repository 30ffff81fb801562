// The reporting loop of the built agent against an in-process router and
// monitoring server on 127.0.0.1: start-up order, cadence, the channel coming
// and going, failed writes, upload scheduling and shutdown.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "agent/agent_messages.h"
#include "agent_command.h"
#include "fakes/child_process.h"
#include "fakes/logged.h"
#include "fakes/sim_event_log.h"
#include "fakes/wait_until.h"
#include "platform/json_reader.h"
#include "report/report_messages.h"
#include "router/router_messages.h"
#include "sim/fake_router.h"
#include "sim/sim_vantle_server.h"

namespace orvel {
namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The agent's memory total when the router tells none.
constexpr double kFallbackRamTotal = 3221225472;

double RamTotal(const std::string& sample) {
  const JsonObjectPtr s = DecodeJsonObject(sample);
  const JsonValue* v = Member(MemberObject(s.get(), "ram"), "total");
  return v && v->AsNumber() ? *v->AsNumber() : -1;
}

class ReportingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.SetData("sysstat", R"({"cpu":[12.5],"memory":{"total":1048576,"used":40}})");
    ASSERT_TRUE(router_.Start());
  }

  bool StartServer(sim::SimVantleServer::Options options = {}) {
    server_ = std::make_unique<sim::SimVantleServer>(options, events_.Sink());
    std::string err;
    return server_->Start(&err);
  }

  std::unique_ptr<fakes::ChildProcess> Agent(const std::string& server_url,
                                             std::vector<std::string> extra) {
    std::vector<std::string> argv = {"-orvel-url", router_.BaseURL(), "-server", server_url};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<fakes::ChildProcess>(fakes::AgentArgv(argv));
  }

  sim::FakeRouter router_;
  fakes::SimEventLog events_;
  std::unique_ptr<sim::SimVantleServer> server_;
};

TEST_F(ReportingTest, StartsWithUploadThenConnectThenSamplesAndSecondUpload) {
  ASSERT_TRUE(StartServer());
  auto agent = Agent(server_->BaseURL(), {"-interval", "0.3"});
  ASSERT_TRUE(events_.WaitFor(sim::SimEvent::kSample, 3, 15s)) << agent->Stderr();
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(5s), 0);

  std::vector<sim::SimEvent> order;
  for (const fakes::SimEventRecord& e : events_.All()) order.push_back(e.kind);
  ASSERT_GE(order.size(), 5u);
  EXPECT_EQ(order[0], sim::SimEvent::kUpload);
  EXPECT_EQ(order[1], sim::SimEvent::kChannelOpened);
  EXPECT_EQ(order[2], sim::SimEvent::kSample);
  EXPECT_EQ(order[3], sim::SimEvent::kUpload);  // the first tick uploads again
  EXPECT_EQ(order[4], sim::SimEvent::kSample);
  const auto all = events_.All();
  // The first sample comes one period after the connect.
  EXPECT_GE(Seconds(all[2].at - all[1].at), 0.2);
  EXPECT_EQ(events_.Of(sim::SimEvent::kUpload).size(), 2u);  // next one only after a minute
  EXPECT_THAT(agent->Stderr(), HasSubstr(kUploadAnswered.Format({"200 OK"})));
}

TEST_F(ReportingTest, SlowIterationHoldsOneTickAndKeepsTheSchedule) {
  ASSERT_TRUE(StartServer());
  // The fourth sample's first router call takes 2.5 periods.
  int sysstat_calls = 0;
  router_.SetOverride([&](const sim::RouterRequest& r) -> std::optional<sim::RouterReply> {
    if (r.func_name == "sysstat" && ++sysstat_calls == 5) {
      return sim::RouterReply{200, R"({"Result":30000,"Data":{"cpu":[1]}})", {}, 750ms};
    }
    return std::nullopt;
  });
  const double period = 0.3;
  auto agent = Agent(server_->BaseURL(), {"-interval", "0.3", "-info-interval", "100"});
  ASSERT_TRUE(events_.WaitFor(sim::SimEvent::kSample, 10, 20s)) << agent->Stderr();
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(5s), 0);

  const auto samples = events_.Of(sim::SimEvent::kSample);
  std::vector<double> at;
  for (const fakes::SimEventRecord& e : samples) at.push_back(Seconds(e.at - samples[0].at));
  size_t slow = 0;
  for (size_t i = 1; i < at.size(); ++i) {
    const double gap = at[i] - at[i - 1];
    if (gap > 2 * period) {
      slow = i;
      break;
    }
  }
  std::string timeline;
  for (const double t : at) timeline += std::to_string(t) + " ";
  SCOPED_TRACE(timeline);
  ASSERT_GT(slow, 0u) << "no slow sample seen";
  ASSERT_LT(slow + 2, at.size());
  // Before the slow one: one period apart.
  for (size_t i = 1; i < slow; ++i) {
    EXPECT_NEAR(at[i] - at[i - 1], period, period / 2) << i;
  }
  // The held tick comes at once, then the schedule goes on unchanged.
  EXPECT_LT(at[slow + 1] - at[slow], period / 2);
  const double phase = std::fmod(at[slow + 2], period);
  EXPECT_TRUE(phase < period * 0.35 || phase > period * 0.65) << at[slow + 2];
  EXPECT_NEAR(at[slow + 2] - at[slow + 1], period - std::fmod(at[slow + 1], period), period * 0.35);
}

TEST_F(ReportingTest, ChannelDownAtStartThenUpDeliversLaterSamples) {
  const int port = fakes::ChildProcess::UnusedLoopbackPort();
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  auto agent = Agent(url, {"-interval", "0.2", "-test", "-info-interval", "100"});
  ASSERT_TRUE(agent->WaitForStderr(kWsConnectFailed.Prefix(), 10s)) << agent->Stderr();
  ASSERT_TRUE(agent->WaitForStderr(kDebugSample.Prefix(), 10s));
  sim::SimVantleServer::Options options;
  options.port = static_cast<uint16_t>(port);
  ASSERT_TRUE(StartServer(options));
  // The retry 5 seconds after the failure finds the server.
  ASSERT_TRUE(events_.WaitFor(sim::SimEvent::kSample, 2, 15s)) << agent->Stderr();
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(5s), 0);
  const std::string err = agent->Stderr();
  EXPECT_EQ(agent->CountInStderr(kWsConnectFailed.Prefix()), 1) << err;
  EXPECT_EQ(agent->CountInStderr(kSendFailed.Prefix()), 0);
  EXPECT_THAT(err, HasSubstr(kUploadFailed.Prefix()));
  // Samples made while the channel was down were dropped, not queued.
  EXPECT_GT(agent->CountInStderr(kDebugSample.Prefix()),
            static_cast<int>(events_.Of(sim::SimEvent::kSample).size()) + 5);
}

TEST_F(ReportingTest, FailedWriteIsLoggedOnceAndTheChannelComesBack) {
  // CPU figures whose sum overflows make a sample that cannot be written as
  // JSON: the write fails like any other. (A write that misses its deadline
  // takes megabytes of unread samples here; the channel tests cover it.)
  ASSERT_TRUE(StartServer());
  auto agent = Agent(server_->BaseURL(), {"-interval", "0.2", "-info-interval", "100", "-test"});
  ASSERT_TRUE(events_.WaitFor(sim::SimEvent::kSample, 2, 15s)) << agent->Stderr();
  router_.SetData("sysstat", R"({"cpu":[1.7e308,1.7e308]})");
  ASSERT_TRUE(agent->WaitForStderr(kSendFailed.Prefix(), 10s)) << agent->Stderr();
  router_.SetData("sysstat", R"({"cpu":[12.5]})");
  const size_t before = events_.Of(sim::SimEvent::kSample).size();
  ASSERT_TRUE(events_.WaitFor(sim::SimEvent::kChannelOpened, 2, 10s)) << agent->Stderr();
  ASSERT_TRUE(events_.WaitFor(sim::SimEvent::kSample, before + 3, 10s));
  // Counted before the signal: the reader may log the close at shutdown.
  const std::string err = agent->Stderr();
  EXPECT_EQ(agent->CountInStderr(kSendFailed.Prefix()), 1) << err;
  EXPECT_THAT(err, HasSubstr(kSendFailed.Format({"json: unsupported value: +Inf"})));
  EXPECT_THAT(err, HasSubstr(fakes::LoggedLine(kDebugSample)));
  EXPECT_EQ(agent->CountInStderr(kWsDisconnected.Prefix()), 1) << err;
  EXPECT_EQ(agent->CountInStderr(kWsConnecting.Prefix()), 2) << err;
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(5s), 0);
  // The failed sample went out as an empty text message, and nothing else
  // was sent on the broken channel.
  const auto samples = events_.Of(sim::SimEvent::kSample);
  EXPECT_EQ(std::count_if(samples.begin(), samples.end(),
                          [](const fakes::SimEventRecord& e) { return e.text.empty(); }),
            1);
}

TEST_F(ReportingTest, InfoIntervalZeroUploadsOncePerNewSecond) {
  ASSERT_TRUE(StartServer());
  auto agent = Agent(server_->BaseURL(), {"-interval", "0.2", "-info-interval", "0"});
  ASSERT_TRUE(events_.WaitFor(sim::SimEvent::kSample, 16, 20s)) << agent->Stderr();
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(5s), 0);
  const auto uploads = events_.Of(sim::SimEvent::kUpload);
  // Start-up upload, then one per second at most: 16 samples span 3 seconds.
  ASSERT_GE(uploads.size(), 3u);
  EXPECT_LE(uploads.size(), 6u);
  for (size_t i = 2; i < uploads.size(); ++i) {
    EXPECT_GT(uploads[i].unix_second, uploads[i - 1].unix_second) << i;
  }
}

TEST_F(ReportingTest, SignalWhileReportingSendsNoCloseFrame) {
  ASSERT_TRUE(StartServer());
  auto agent = Agent(server_->BaseURL(), {"-interval", "0.2"});
  ASSERT_TRUE(events_.WaitFor(sim::SimEvent::kSample, 2, 15s)) << agent->Stderr();
  const auto sent = Clock::now();
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(5s), 0);
  EXPECT_LT(Clock::now() - sent, 2s);
  ASSERT_TRUE(events_.WaitFor(sim::SimEvent::kChannelClosed, 1, 5s));
  const std::string why = events_.Of(sim::SimEvent::kChannelClosed)[0].text;
  EXPECT_THAT(why, ::testing::Not(HasSubstr("closed by the client"))) << why;
}

TEST_F(ReportingTest, ChangedPasswordIsTriedOnceAMinuteAndSaidOnce) {
  ASSERT_TRUE(StartServer());
  auto agent = Agent(server_->BaseURL(), {"-interval", "0.5", "-info-interval", "100"});
  ASSERT_TRUE(events_.WaitFor(sim::SimEvent::kSample, 2, 15s)) << agent->Stderr();
  const auto last_ram_total = [&] {
    return RamTotal(events_.Of(sim::SimEvent::kSample).back().text);
  };
  const double router_ram_total = last_ram_total();
  ASSERT_NE(router_ram_total, kFallbackRamTotal);

  // An admin changes the password: the agent's session ends, its new login
  // is refused.
  router_.SetPassword("changed");
  ASSERT_TRUE(fakes::WaitUntil([&] { return router_.refused_logins() == 1; }, 15s))
      << agent->Stderr();
  const auto refused_at = Clock::now();
  const int logins = router_.logins();
  // The ticks go on, with the fallback figures.
  const size_t samples = events_.Of(sim::SimEvent::kSample).size();
  ASSERT_TRUE(events_.WaitFor(sim::SimEvent::kSample, samples + 4, 15s)) << agent->Stderr();
  EXPECT_EQ(last_ram_total(), kFallbackRamTotal);

  // The admin puts the old password back; the agent finds out only once the
  // minute has passed.
  router_.SetPassword("tulip");
  ASSERT_TRUE(fakes::WaitUntil([&] { return router_.logins() > logins; }, 120s)) << agent->Stderr();
  EXPECT_GE(Clock::now() - refused_at, 59s);
  EXPECT_TRUE(fakes::WaitUntil([&] { return last_ram_total() == router_ram_total; }, 15s));

  EXPECT_EQ(router_.refused_logins(), 1);
  EXPECT_EQ(router_.logins(), logins + 1);
  EXPECT_EQ(agent->CountInStderr(kLoginFailed.format), 1) << agent->Stderr();
  EXPECT_EQ(agent->CountInStderr(kLoginRequestError.Prefix()), 0) << agent->Stderr();
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(5s), 0);
}

}  // namespace
}  // namespace orvel
