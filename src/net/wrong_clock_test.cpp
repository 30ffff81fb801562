#include "net/wrong_clock.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "fakes/scoped_env.h"

namespace orvel {
namespace {

constexpr int64_t kBuilt = 1797465600;  // 2026/12/17 00:00:00 UTC
constexpr char kLine[] =
    "the system clock reads 1970/01/01 00:00:07, before this agent was built (2026/12/17): "
    "certificates look not yet valid until the clock is set";

// Log lines show local time; UTC here, so that the texts are fixed.
class WrongClockTest : public ::testing::Test {
 protected:
  void SetUp() override { ::tzset(); }
  void TearDown() override {
    env_.reset();
    ::tzset();
  }

  std::unique_ptr<fakes::ScopedEnv> env_ =
      std::make_unique<fakes::ScopedEnv>(fakes::ScopedEnv::Vars{{"TZ", std::string("UTC")}});
};

TEST_F(WrongClockTest, OnlyAClockBeforeTheBuildIsBlamed) {
  EXPECT_EQ(WrongClockLine(7, kBuilt), kLine);
  EXPECT_NE(WrongClockLine(kBuilt - 1, kBuilt), "");
  EXPECT_EQ(WrongClockLine(kBuilt, kBuilt), "");
  EXPECT_EQ(WrongClockLine(kBuilt + 86400 * 400, kBuilt), "");
  // The agent's own day is no later than today.
  EXPECT_LE(BuildDayUnix(), static_cast<int64_t>(std::time(nullptr)));
  EXPECT_EQ(WrongClockLine(std::time(nullptr)), "");
}

// The line follows a refusal for the certificate's dates while the clock
// reads early, once until an attempt gets through.
TEST_F(WrongClockTest, SaidOncePerStreakOfFailures) {
  int64_t now = 7;
  WrongClockNotice notice([&now] { return now; }, kBuilt);
  EXPECT_EQ(notice.AfterFailure(false), "") << "another reason";
  EXPECT_EQ(notice.AfterFailure(true), kLine);
  EXPECT_EQ(notice.AfterFailure(true), "") << "said already";
  EXPECT_EQ(notice.AfterFailure(false), "");
  EXPECT_EQ(notice.AfterFailure(true), "") << "the streak goes on";
  notice.AfterSuccess();
  EXPECT_EQ(notice.AfterFailure(true), kLine) << "a new streak";

  notice.AfterSuccess();
  now = kBuilt + 86400;
  EXPECT_EQ(notice.AfterFailure(true), "") << "the clock is right: the certificate's own dates";
}

}  // namespace
}  // namespace orvel
