#include "agent/upload_schedule.h"

#include <gtest/gtest.h>

#include <vector>

namespace orvel {
namespace {

constexpr int64_t kStart = 1700000000;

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
      ASSERT_EQ(schedule.Due(step.at), step.due) << "step " << i;
      if (step.due) schedule.Uploaded(step.upload_ends);
    }
  }
}

}  // namespace
}  // namespace orvel
