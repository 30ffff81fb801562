#include "agent/router_watch.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakes/log_capture.h"
#include "sim/fake_router.h"

namespace orvel {
namespace {

// The router as the reporting loop meets it: a sample is a few calls, and
// what the log says is judged after each one.
class RouterWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(router_.Start());
    client_ =
        NewOrvelClient({router_.BaseURL(), "admin", "tulip", std::chrono::seconds(5), false, ""});
    ASSERT_TRUE(client_->Login());
    watch_ = std::make_unique<RouterWatch>(*client_, [this] { return ++now_; });
  }

  void Sample() {
    watch_->SampleBegins();
    watch_->CallAPI("homepage", "show", nullptr);
    watch_->CallAPI("lan", "show", nullptr);
    watch_->SampleEnded();
  }

  // The router answers every call with `status`; 0: normally.
  void AnswerAll(int status) {
    router_.SetOverride([status](const sim::RouterRequest& r) -> std::optional<sim::RouterReply> {
      if (status == 0 || r.path != "/Action/call") return std::nullopt;
      return sim::RouterReply{status, "", {}, std::chrono::milliseconds(0)};
    });
  }

  std::vector<std::string> StateLines() const {
    std::vector<std::string> lines = log_.MessagesStartingWith("router calls");
    return lines;
  }

  fakes::LogCapture log_;
  sim::FakeRouter router_;
  std::unique_ptr<OrvelClient> client_;
  std::unique_ptr<RouterWatch> watch_;
  int64_t now_ = 1000;
};

TEST_F(RouterWatchTest, OneLinePerChangeOfStateNeverOnePerTick) {
  Sample();
  EXPECT_TRUE(StateLines().empty());
  EXPECT_EQ(watch_->calls_failed(), 0u);

  AnswerAll(500);
  for (int i = 0; i < 3; ++i) Sample();
  EXPECT_EQ(StateLines(), (std::vector<std::string>{"router calls failing: router answered "
                                                    "status 500"}));
  EXPECT_FALSE(watch_->answering());
  EXPECT_EQ(watch_->calls_failed(), 6u);
  const int64_t last_answer = watch_->last_answer_unix();

  // Another cause is another state.
  AnswerAll(503);
  Sample();
  Sample();
  AnswerAll(0);
  Sample();
  Sample();
  EXPECT_EQ(StateLines(),
            (std::vector<std::string>{"router calls failing: router answered status 500",
                                      "router calls failing: router answered status 503",
                                      "router calls answered again"}));
  EXPECT_TRUE(watch_->answering());
  EXPECT_GT(watch_->last_answer_unix(), last_answer);
}

TEST_F(RouterWatchTest, ARouterThatStopsIsUnreachableOnceAndAFailureOnlyAtTheEndCounts) {
  // The first call answered and the last not: the sample still failed.
  int calls = 0;
  router_.SetOverride([&calls](const sim::RouterRequest& r) -> std::optional<sim::RouterReply> {
    if (r.path == "/Action/call" && ++calls % 2 == 0) {
      return sim::RouterReply{500, "", {}, std::chrono::milliseconds(0)};
    }
    return std::nullopt;
  });
  Sample();
  EXPECT_EQ(StateLines(),
            (std::vector<std::string>{"router calls failing: router answered status 500"}));
  router_.Stop();
  Sample();
  Sample();
  EXPECT_EQ(StateLines().size(), 2u);
  EXPECT_EQ(StateLines().back(), "router calls failing: router unreachable");
}

TEST_F(RouterWatchTest, ASampleWithoutCallsChangesNothing) {
  AnswerAll(500);
  Sample();
  watch_->SampleBegins();
  watch_->SampleEnded();
  EXPECT_EQ(StateLines().size(), 1u);
}

}  // namespace
}  // namespace orvel
