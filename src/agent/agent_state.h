// What a running agent tells about itself beyond systemd's status line: its
// phase, its counters since start, and by when its loop promises its next
// sign of life. A plain value; the agent publishes it (agent/state_file.h)
// and `orvel-agent-check --health` judges it (JudgeHealth).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/steady_clock.h"

namespace orvel {

enum class AgentPhase : uint32_t {
  kStarting = 1,        // the start-up login
  kReporting = 2,       // the reporting loop
  kWaitingLogin = 3,    // waiting mode: the start-up login failed, tried again later
  kWaitingRefused = 4,  // waiting mode: the router refused the password
  kWaitingConfig = 5,   // waiting mode: a setting cannot be used; waits for a restart
};

struct AgentCounters {
  uint64_t samples_sent = 0;
  uint64_t samples_unsent = 0;  // ticks whose sample could not be written
  uint64_t reconnects = 0;      // report channels opened after the first
  uint64_t router_calls_failed = 0;
  int64_t last_sample_unix = 0;  // 0: none yet
  int64_t router_answer_unix = 0;
};

// A steady time as the state holds it.
inline int64_t SteadyNs(SteadyTime time) {
  return std::chrono::nanoseconds(time.time_since_epoch()).count();
}

// Times on the steady clock are nanoseconds of CLOCK_MONOTONIC, which every
// process of the machine (and of its containers) reads alike.
struct AgentState {
  int32_t pid = 0;
  uint64_t process_start = 0;  // clock ticks after boot, as /proc/PID/stat field 22
  AgentPhase phase = AgentPhase::kStarting;
  std::chrono::milliseconds interval{0};
  std::chrono::milliseconds grace{0};  // the watchdog period the deadline allows for
  int64_t alive_until_ns = 0;          // the loop's next sign of life is due by then
  int64_t last_sample_ns = 0;          // 0: none yet
  AgentCounters counters;
  std::string status;  // the status line, or in waiting mode its cause
};

// A sample must have reached the server within this many intervals for the
// agent to count as delivering: one late tick and a reconnect's 5 s wait fit
// within three at the default interval of 5 s.
inline constexpr int kDeliveringIntervals = 3;

enum class HealthVerdict { kHolds, kFails };

struct HealthJudgement {
  HealthVerdict verdict = HealthVerdict::kFails;
  std::string line;  // "alive: ...", "not delivering: ...": one line for the admin
};

// `delivering`: whether a sample must have gone lately too. `now_ns` on the
// steady clock as above, `now_unix` for the times shown.
HealthJudgement JudgeHealth(const AgentState& state, bool delivering, int64_t now_ns);

// "120 samples sent, 3 not sent, 1 reconnect, 4 router calls failed, the
// router's last answer 2027/01/04 10:00:05"
std::string CountersText(const AgentCounters& counters);

}  // namespace orvel
