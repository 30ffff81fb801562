#include "agent/upload_schedule.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace orvel {
namespace {

using std::chrono::seconds;

constexpr int64_t kStart = 1700000000;
constexpr int64_t kHour = 3600;
constexpr int64_t kTwoYears = 2 * 365 * 86400;
// The steady clock when the wall clock read kStart.
const SteadyTime kSteadyStart = std::chrono::steady_clock::now();

// The steady clock `s` seconds after kStart.
SteadyTime Steady(int64_t s) { return kSteadyStart + seconds(s); }

// One step of the loop: a sample ends at `at`; `due` is whether an upload
// follows, which then ends at `upload_ends`.
struct Step {
  int64_t at;
  bool due;
  int64_t upload_ends = 0;
};

TEST(UploadScheduleTest, DecisionsAfterEachSample) {
  const struct {
    const char* name;
    int64_t info_interval;
    std::vector<Step> steps;
  } cases[] = {
      {"the first sample after start-up uploads again, then every minute",
       1,
       {{kStart + 5, true, kStart + 6},
        {kStart + 11, false},
        {kStart + 66, false},  // 60 s after the end: not yet past
        {kStart + 67, true, kStart + 67},
        {kStart + 127, false},
        {kStart + 128, true, kStart + 130}}},
      {"the end of a slow upload counts, not its start",
       2,
       {{kStart, true, kStart + 30}, {kStart + 125, false}, {kStart + 151, true, kStart + 151}}},
      {"zero: every sample in a later second than the last upload's end",
       0,
       {{kStart, true, kStart}, {kStart, false}, {kStart + 1, true, kStart + 1}}},
      {"negative: every sample",
       -1,
       {{kStart, true, kStart}, {kStart, true, kStart}, {kStart + 1, true, kStart + 1}}},
      {"longer than the time since the epoch: no periodic upload at all",
       kStart,
       {{kStart, false}, {kStart + 86400, false}}},
      {"the largest interval the options accept", 9223372036854775807 / 60, {{kStart, false}}},
      {"the most negative one",
       -9223372036854775807 / 60,
       {{kStart, true, kStart}, {kStart, true, kStart}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UploadSchedule schedule(c.info_interval);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      // A clock that never jumps: both move together.
      ASSERT_EQ(schedule.Due(step.at, Steady(step.at - kStart)), step.due) << "step " << i;
      if (step.due) schedule.Uploaded(step.upload_ends, Steady(step.upload_ends - kStart));
    }
  }
}

// The wall clock set back or forward while the loop runs: each step gives the
// steady time (seconds after kStart) and the wall clock's reading then.
struct JumpStep {
  int64_t steady;
  int64_t wall;
  bool due;
};

TEST(UploadScheduleTest, AClockSetBackOrForwardNeitherStopsNorFloodsUploads) {
  const struct {
    const char* name;
    std::vector<JumpStep> steps;  // an upload that is due ends at once
  } cases[] = {
      {"set back by an hour: the next upload still comes one interval after the last",
       {{5, kStart + 5, true},
        {11, kStart + 11 - kHour, false},
        {65, kStart + 65 - kHour, false},  // 60 s after the last upload: not yet past
        {66, kStart + 66 - kHour, true},
        // From there on the schedule follows the clock as it now reads.
        {126, kStart + 126 - kHour, false},
        {127, kStart + 127 - kHour, true}}},
      {"set forward by two years: one upload at once, then every interval again",
       {{5, kStart + 5, true},
        {11, kStart + 11 + kTwoYears, true},
        {12, kStart + 12 + kTwoYears, false},
        {71, kStart + 71 + kTwoYears, false},
        {72, kStart + 72 + kTwoYears, true}}},
      {"a board that starts in 1970 and is then set: one upload at once, not one per second",
       {{5, 5, false},
        {61, 61, true},
        {70, kStart, true},
        {71, kStart + 1, false},
        {131, kStart + 61, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UploadSchedule schedule(1);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const JumpStep& step = c.steps[i];
      ASSERT_EQ(schedule.Due(step.wall, Steady(step.steady)), step.due) << "step " << i;
      if (step.due) schedule.Uploaded(step.wall, Steady(step.steady));
    }
  }
}

}  // namespace
}  // namespace orvel
