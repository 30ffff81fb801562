#include "agent/ticker.h"

#include <gtest/gtest.h>

namespace orvel {
namespace {

using std::chrono::milliseconds;

TEST(TickerTest, TicksFollowAFixedScheduleAndHoldOnlyOneLateTick) {
  const Ticker::Clock::time_point t0{};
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

TEST(TickerTest, WaitSleepsUntilTheTick) {
  const auto start = Ticker::Clock::now();
  Ticker ticker(milliseconds(50), start);
  ticker.Wait();
  ticker.Wait();
  const auto elapsed = Ticker::Clock::now() - start;
  EXPECT_GE(elapsed, milliseconds(100));
  EXPECT_LT(elapsed, milliseconds(2000));
}

}  // namespace
}  // namespace orvel
