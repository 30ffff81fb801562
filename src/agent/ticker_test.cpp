#include "agent/ticker.h"

#include <gtest/gtest.h>

namespace orvel {
namespace {

using std::chrono::milliseconds;

TEST(TickerTest, TicksFollowAFixedScheduleAndHoldOnlyOneLateTick) {
  const SteadyTime t0{};
  Ticker ticker(milliseconds(5000), t0);
  // On time: each tick at its moment.
  EXPECT_EQ(ticker.NextTick(t0 + milliseconds(10)), t0 + milliseconds(5000));
  EXPECT_EQ(ticker.NextTick(t0 + milliseconds(5100)), t0 + milliseconds(10000));
  // An iteration ran from 10 s to 22 s: the tick of 15 s is held and comes at
  // once, the one of 20 s is dropped, and the schedule stays on 25 s.
  EXPECT_EQ(ticker.NextTick(t0 + milliseconds(22000)), t0 + milliseconds(22000));
  EXPECT_EQ(ticker.NextTick(t0 + milliseconds(22001)), t0 + milliseconds(25000));
  EXPECT_EQ(ticker.NextTick(t0 + milliseconds(25003)), t0 + milliseconds(30000));
  // Exactly on a tick moment counts as late for that tick.
  EXPECT_EQ(ticker.NextTick(t0 + milliseconds(35000)), t0 + milliseconds(35000));
  EXPECT_EQ(ticker.NextTick(t0 + milliseconds(35001)), t0 + milliseconds(40000));
}

TEST(TickerTest, TicksBeyondTheClocksRangeStayAtItsEnd) {
  // About 292 years, the longest period an interval option still gives.
  const milliseconds longest(9'223'372'036'854);
  const SteadyTime t0{std::chrono::hours(24)};
  const auto end = SteadyTime::max();

  // Already the first tick lies beyond the range: waits sleep, never return
  // at once as a wrapped-around tick would make them.
  Ticker ticker(longest, t0);
  EXPECT_EQ(ticker.NextTick(t0 + milliseconds(10)), end);
  EXPECT_EQ(ticker.NextTick(t0 + milliseconds(20)), end);

  // Half of it: the first tick is in range, the second is not, whether the
  // first is taken on time or late.
  const milliseconds half = longest / 2;
  Ticker on_time(half, t0);
  EXPECT_EQ(on_time.NextTick(t0), t0 + half);
  EXPECT_EQ(on_time.NextTick(t0 + half + milliseconds(1)), end);
  Ticker late(half, t0);
  EXPECT_EQ(late.NextTick(t0 + half), t0 + half);
  EXPECT_EQ(late.NextTick(t0 + half + milliseconds(1)), end);
}

TEST(TickerTest, WaitSleepsUntilTheTick) {
  const auto start = SteadyClock::now();
  Ticker ticker(milliseconds(50), start);
  ticker.Wait();
  ticker.Wait();
  const auto elapsed = SteadyClock::now() - start;
  EXPECT_GE(elapsed, milliseconds(100));
  EXPECT_LT(elapsed, milliseconds(2000));
}

}  // namespace
}  // namespace orvel
