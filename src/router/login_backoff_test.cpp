#include "router/login_backoff.h"

#include <gtest/gtest.h>

#include <vector>

namespace orvel {
namespace {

using std::chrono::seconds;

// What happens at `at` seconds: a login is asked for, and when it may go out
// the router answers it (refused or accepted).
struct Step {
  // Counted from the start of the case, not from the previous step.
  int at;
  bool may_try;
  enum { kNone, kRefused, kAccepted } answer = kNone;
  bool opens_streak = false;  // the refusal to tell the admin about
  // Compared only after a refusal; an accepted login must leave zero.
  int wait = 0;               // the wait that begins, in seconds
};

TEST(LoginBackoffTest, WaitsDoubleToTheCeilingAndEndWithASuccess) {
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"a fresh client may log in at once, and again and again",
       {{0, true, Step::kAccepted}, {0, true, Step::kAccepted}}},
      {"each refusal doubles the wait, up to fifteen minutes",
       {{0, true, Step::kRefused, true, 60},
        {59, false},
        {60, true, Step::kRefused, false, 120},
        {179, false},
        {180, true, Step::kRefused, false, 240},
        {420, true, Step::kRefused, false, 480},
        {900, true, Step::kRefused, false, 900},
        {1799, false},
        {1800, true, Step::kRefused, false, 900},
        {2700, true, Step::kRefused, false, 900}}},
      {"the wait counts from the refusal, not from the last question",
       {{0, true, Step::kRefused, true, 60},
        {30, false},
        {61, true, Step::kRefused, false, 120},
        {180, false},
        {181, true}}},
      {"a success ends the streak: the next refusal opens a new one of a minute",
       {{0, true, Step::kRefused, true, 60},
        {60, true, Step::kRefused, false, 120},
        {180, true, Step::kAccepted},
        {181, true, Step::kRefused, true, 60},
        {240, false},
        {241, true, Step::kAccepted},
        {241, true}}},
  };
  const SteadyTime start = SteadyClock::now();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoginBackoff backoff;
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.at);
      const SteadyTime now = start + seconds(step.at);
      ASSERT_EQ(backoff.MayTry(now), step.may_try);
      if (step.answer == Step::kRefused) {
        EXPECT_EQ(backoff.Refused(now), step.opens_streak);
        EXPECT_EQ(backoff.Wait(), seconds(step.wait));
      } else if (step.answer == Step::kAccepted) {
        backoff.Accepted();
        EXPECT_EQ(backoff.Wait(), seconds(0));
      }
    }
  }
}

}  // namespace
}  // namespace orvel
