/*
 * Checks the verdicts and the wording an admin reads, on hand-made states and times, with no
 * running agent and no real clock. Reporting() gives a sound state, which the health tests alter
 * before JudgeHealth judges it. They look at the beginning of the line or search it for a part,
 * while the counters' text is also tested on its own.
 */
#include "agent/agent_state.h"

#include <gtest/gtest.h>

#include <string>

namespace orvel {
namespace {

constexpr int64_t kSecond = 1'000'000'000;

// Deadline at 100 s and last sample at 90 s: at a time of 100 s the agent is just alive, and its
// sample of 10 s ago is within three intervals of 5 s.
AgentState Reporting() {
  AgentState state;
  state.pid = 42;
  state.phase = AgentPhase::kReporting;
  state.interval = std::chrono::seconds(5);
  state.grace = std::chrono::seconds(60);
  state.alive_until_ns = 100 * kSecond;
  state.last_sample_ns = 90 * kSecond;
  state.status = "router answering, channel up";
  return state;
}

// The rows sit on both sides of each limit: 100 s against 101 s for the deadline, a sample at 85 s
// against 84 s for the 15 s bound. A stuck loop must be told as such even when delivering is
// asked.
TEST(JudgeHealthTest, AliveIsTheDeadlineDeliveringIsThreeIntervals) {
  const struct {
    const char* name;
    AgentPhase phase;
    int64_t last_sample_ns;
    bool delivering;
    int64_t now_ns;
    HealthVerdict verdict;
    const char* begins;
  } cases[] = {
      {"in time", AgentPhase::kReporting, 90 * kSecond, false, 100 * kSecond, HealthVerdict::kHolds,
       "alive: router answering"},
      {"past the deadline", AgentPhase::kReporting, 90 * kSecond, false, 101 * kSecond,
       HealthVerdict::kFails, "not alive: the agent's loop made no progress; it was due 1.0 s ago"},
      {"a sample lately", AgentPhase::kReporting, 90 * kSecond, true, 100 * kSecond,
       HealthVerdict::kHolds, "delivering: the last sample went 10.0 s ago"},
      {"three intervals exactly", AgentPhase::kReporting, 85 * kSecond, true, 100 * kSecond,
       HealthVerdict::kHolds, "delivering: the last sample went 15.0 s ago"},
      {"longer than three intervals", AgentPhase::kReporting, 84 * kSecond, true, 100 * kSecond,
       HealthVerdict::kFails, "not delivering: the last sample went 16.0 s ago, more than 3"},
      {"no sample yet", AgentPhase::kReporting, 0, true, 100 * kSecond, HealthVerdict::kFails,
       "not delivering: no sample sent yet"},
      {"stuck and delivering asked", AgentPhase::kReporting, 90 * kSecond, true, 200 * kSecond,
       HealthVerdict::kFails, "not alive:"},
      {"waiting for a refused login is alive", AgentPhase::kWaitingRefused, 0, false, 100 * kSecond,
       HealthVerdict::kHolds, "alive: waiting, the router refused the login: "},
      {"but not delivering", AgentPhase::kWaitingRefused, 0, true, 100 * kSecond,
       HealthVerdict::kFails, "not delivering: waiting, the router refused the login: "},
      {"a setting that cannot be used", AgentPhase::kWaitingConfig, 0, true, 100 * kSecond,
       HealthVerdict::kFails, "not delivering: waiting for a restart, a setting cannot be used"},
      {"the first login", AgentPhase::kStarting, 0, true, 100 * kSecond, HealthVerdict::kFails,
       "not delivering: router answering"},
  };
  for (const auto& c : cases) {
    AgentState state = Reporting();
    state.phase = c.phase;
    state.last_sample_ns = c.last_sample_ns;
    const HealthJudgement judgement = JudgeHealth(state, c.delivering, c.now_ns);
    EXPECT_EQ(judgement.verdict, c.verdict) << c.name << ": " << judgement.line;
    // A search back from position 0 can match only at the start, so 0 means the line begins with
    // the text.
    EXPECT_EQ(judgement.line.rfind(c.begins, 0), 0u) << c.name << ": " << judgement.line;
  }
}

// Outside the reporting loop the status line (which carries the counters)
// is not published: the health line must still show them, once.
TEST(JudgeHealthTest, TheCountersAreShownOnceInEveryPhase) {
  for (const AgentPhase phase : {AgentPhase::kReporting, AgentPhase::kWaitingLogin}) {
    AgentState state = Reporting();
    state.phase = phase;
    state.counters.samples_sent = 7;
    // While reporting, the status already carries the counters, so JudgeHealth must not add them;
    // in a waiting phase it must.
    state.status = phase == AgentPhase::kReporting
                       ? "router answering; " + CountersText(state.counters)
                       : "router unreachable";
    const std::string line = JudgeHealth(state, false, 0).line;
    const size_t at = line.find("7 samples sent");
    EXPECT_NE(at, std::string::npos) << line;
    // If the first search found nothing, at + 1 wraps round to 0 and this one finds nothing
    // either, so only the check above fails.
    EXPECT_EQ(line.find("7 samples sent", at + 1), std::string::npos) << line;
  }
}

TEST(CountersTextTest, SaysEachCounterAndTheRoutersLastAnswerWhenThereIsOne) {
  AgentCounters counters;
  EXPECT_EQ(CountersText(counters),
            "0 samples sent, 0 not sent, 0 reconnects, 0 router calls failed");
  // Filled by position: sent, not sent, reconnects, failed calls, last sample, router's answer.
  counters = {1, 2, 1, 1, 1'700'000'000, 1'700'000'000};
  const std::string text = CountersText(counters);
  // The time shown depends on the machine's zone, so it is left out of the comparison.
  EXPECT_EQ(text.rfind("1 sample sent, 2 not sent, 1 reconnect, 1 router call failed, the "
                       "router's last answer ",
                       0),
            0u)
      << text;
}

}  // namespace
}  // namespace orvel
