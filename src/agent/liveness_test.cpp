#include "agent/liveness.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "fakes/fake_env.h"
#include "fakes/notify_listener.h"

namespace orvel {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Clock = SteadyClock;

constexpr auto kWait = seconds(5);

ServiceNotifier Notifier(const fakes::NotifyListener& listener, const char* watchdog_usec) {
  fakes::FakeEnv env({{"NOTIFY_SOCKET", listener.address()}});
  if (watchdog_usec) env.Set("WATCHDOG_USEC", watchdog_usec);
  // The notifier reads its variables while it is made.
  return ServiceNotifier(env.Getenv(), 1);
}

class LivenessTest : public ::testing::Test {
 protected:
  std::function<std::string()> Status() {
    return [this] {
      ++status_built_;
      return "router answering, channel up";
    };
  }

  fakes::NotifyListener listener_;
  int status_built_ = 0;
};

// The start-up message, and whether the watchdog is raised to twice the
// longest step when the manager's is shorter.
TEST_F(LivenessTest, ReadyRaisesAWatchdogShorterThanTwiceTheLongestStep) {
  struct Case {
    const char* watchdog_usec;
    milliseconds longest_step;
    std::string ready;
    microseconds watchdog;
  };
  const Case cases[] = {
      {"60000000", seconds(30), "READY=1\nSTATUS=router answering, channel up", seconds(60)},
      {"90000000", seconds(30), "READY=1\nSTATUS=router answering, channel up", seconds(90)},
      {"2000000", seconds(30),
       "READY=1\nWATCHDOG_USEC=60000000\nSTATUS=router answering, channel up", seconds(60)},
      {"60000000", seconds(45),
       "READY=1\nWATCHDOG_USEC=90000000\nSTATUS=router answering, channel up", seconds(90)},
      {nullptr, seconds(30), "READY=1\nSTATUS=router answering, channel up", microseconds(0)},
  };
  for (const Case& c : cases) {
    Liveness liveness(Notifier(listener_, c.watchdog_usec), c.longest_step, Status());
    liveness.Ready();
    EXPECT_EQ(listener_.Receive(kWait), c.ready) << c.watchdog_usec;
    EXPECT_EQ(liveness.watchdog(), c.watchdog) << c.watchdog_usec;
  }
}

TEST_F(LivenessTest, ProgressPingsAtMostOnceASecondAndOnlyOnceReady) {
  Liveness liveness(Notifier(listener_, "60000000"), seconds(30), Status());
  const auto t0 = Clock::now();
  liveness.Progress(t0 + seconds(5));  // before Ready: the manager is still starting it
  EXPECT_THAT(listener_.Drain(), IsEmpty());
  liveness.Ready();
  ASSERT_TRUE(listener_.Receive(kWait));
  const auto ready = Clock::now();
  liveness.Progress(ready + milliseconds(500));
  EXPECT_THAT(listener_.Drain(), IsEmpty());
  liveness.Progress(ready + milliseconds(1100));
  liveness.Progress(ready + milliseconds(1200));
  liveness.Progress(ready + milliseconds(2200));
  EXPECT_EQ(listener_.Receive(kWait), "WATCHDOG=1\nSTATUS=router answering, channel up");
  EXPECT_EQ(listener_.Receive(kWait), "WATCHDOG=1\nSTATUS=router answering, channel up");
  EXPECT_THAT(listener_.Drain(), IsEmpty());
}

// A quick tick's router exchanges send nothing: its one message follows its
// sample, in the tick's own wake-up. The exchanges of a step that runs long
// still feed the watchdog.
TEST_F(LivenessTest, ExchangesPingOnlyOnceTheWatchdogHasWaitedAQuarterOfItsPeriod) {
  Liveness liveness(Notifier(listener_, "60000000"), seconds(30), Status());
  liveness.Ready();
  ASSERT_TRUE(listener_.Receive(kWait));
  const auto ready = Clock::now();
  // A tick 5 s later: its calls, then its sample.
  liveness.Exchanged(ready + seconds(5));
  liveness.Exchanged(ready + seconds(5) + milliseconds(10));
  EXPECT_THAT(listener_.Drain(), IsEmpty());
  const auto sample = ready + seconds(5) + milliseconds(20);
  liveness.Progress(sample);
  EXPECT_EQ(listener_.Receive(kWait), "WATCHDOG=1\nSTATUS=router answering, channel up");
  // A step of calls that take 10 s each: a ping once 15 s have passed.
  liveness.Exchanged(sample + seconds(10));
  EXPECT_THAT(listener_.Drain(), IsEmpty());
  liveness.Exchanged(sample + seconds(20));
  EXPECT_EQ(listener_.Receive(kWait), "WATCHDOG=1\nSTATUS=router answering, channel up");
  liveness.Exchanged(sample + seconds(30));
  EXPECT_THAT(listener_.Drain(), IsEmpty());
}

// A wait for the next tick sends nothing as it ends, so that the tick's own
// message, after its sample, is not held back by the rate limit.
TEST_F(LivenessTest, AWaitEndsWithoutAPingSoTheTicksSampleGoesAtOnce) {
  Liveness liveness(Notifier(listener_, "60000000"), seconds(30), Status());
  liveness.Ready();
  ASSERT_TRUE(listener_.Receive(kWait));
  liveness.SleepUntil(Clock::now() + milliseconds(1200));
  EXPECT_THAT(listener_.Drain(), IsEmpty());
  liveness.Progress();
  EXPECT_THAT(listener_.Drain(), ElementsAre("WATCHDOG=1\nSTATUS=router answering, channel up"));
}

TEST_F(LivenessTest, WithoutAWatchdogOnlyTheStatusIsSent) {
  Liveness liveness(Notifier(listener_, nullptr), seconds(30), Status());
  liveness.Ready();
  ASSERT_TRUE(listener_.Receive(kWait));
  liveness.Exchanged(Clock::now() + seconds(60));
  EXPECT_THAT(listener_.Drain(), IsEmpty());
  liveness.Progress(Clock::now() + seconds(2));
  EXPECT_EQ(listener_.Receive(kWait), "STATUS=router answering, channel up");
}

// A wait for a tick far away still pings, several times per watchdog period.
TEST_F(LivenessTest, ALongWaitForTheNextTickKeepsPinging) {
  Liveness liveness(Notifier(listener_, "800000"), milliseconds(100), Status());
  liveness.Ready();
  ASSERT_TRUE(listener_.Receive(kWait));
  const auto start = Clock::now();
  liveness.SleepUntil(start + milliseconds(1500));
  EXPECT_GE(Clock::now() - start, milliseconds(1500));
  const std::vector<std::string> pings = listener_.Drain();
  // A wake every 200 ms; pings at most every 200 ms: six or seven of them.
  EXPECT_GE(pings.size(), 4u);
  for (const std::string& ping : pings) EXPECT_EQ(ping.rfind("WATCHDOG=1\n", 0), 0u) << ping;
}

// What a step did (a sample sent) shows in the status within a second, even
// when the rate limit held its message back: not a tick later.
TEST_F(LivenessTest, AStatusHeldBackByTheRateLimitGoesOutBeforeTheNextTick) {
  int samples = 0;
  Liveness liveness(Notifier(listener_, "60000000"), seconds(30),
                    [&samples] { return "last sample " + std::to_string(samples); });
  liveness.Ready();
  ASSERT_EQ(listener_.Receive(kWait), "READY=1\nSTATUS=last sample 0");
  // The last message went a moment ago; then the sample went.
  ++samples;
  liveness.Progress();
  EXPECT_THAT(listener_.Drain(), IsEmpty());
  const auto step = Clock::now();
  std::thread loop([&] { liveness.SleepUntil(step + seconds(4)); });
  const auto message = listener_.Receive(kWait);
  const auto received = Clock::now();
  loop.join();
  EXPECT_EQ(message, "WATCHDOG=1\nSTATUS=last sample 1");
  // About a second after the last message; the next tick is 4 s away.
  EXPECT_LT(received - step, milliseconds(3000));
}

TEST_F(LivenessTest, StoppingIsSentFromAnyState) {
  Liveness liveness(Notifier(listener_, "60000000"), seconds(30), Status());
  liveness.Stopping();
  EXPECT_EQ(listener_.Receive(kWait), "STOPPING=1");
}

// Outside a service manager nothing is built or sent and a wait is a sleep.
TEST_F(LivenessTest, OffWithoutAServiceManager) {
  Liveness liveness(ServiceNotifier(), seconds(30), Status());
  liveness.Ready();
  liveness.Progress(Clock::now() + seconds(10));
  const auto start = Clock::now();
  liveness.SleepUntil(start + milliseconds(50));
  EXPECT_GE(Clock::now() - start, milliseconds(50));
  liveness.Stopping();
  EXPECT_EQ(status_built_, 0);
  EXPECT_EQ(liveness.watchdog(), microseconds(0));
}

}  // namespace
}  // namespace orvel
