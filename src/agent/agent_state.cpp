/*
 * Turns an agent's published state into a verdict and one line for the admin. JudgeHealth first
 * holds the loop's promised deadline against the caller's clock reading and then, only if asked,
 * checks how old the last sample is. Small helpers word the times, counters and waiting phases.
 * Nothing is kept between calls, so the same state and time give the same verdict.
 */
#include "agent/agent_state.h"

#include <cstdio>
#include <ctime>

#include "platform/log.h"

namespace orvel {
namespace {

std::string Seconds(int64_t ns) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f s", static_cast<double>(ns) / 1e9);
  return text;
}

std::string Count(uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string WaitingCause(const AgentState& state) {
  switch (state.phase) {
    case AgentPhase::kWaitingLogin:
      return "waiting for the router's first login: ";
    case AgentPhase::kWaitingRefused:
      return "waiting, the router refused the login: ";
    case AgentPhase::kWaitingConfig:
      return "waiting for a restart, a setting cannot be used: ";
    // The start-up login has no words of its own, so its health line goes straight to the status.
    default:
      return "";
  }
}

}  // namespace

std::string CountersText(const AgentCounters& c) {
  std::string text = Count(c.samples_sent, "sample sent", "samples sent") + ", " +
                     std::to_string(c.samples_unsent) + " not sent, " +
                     Count(c.reconnects, "reconnect", "reconnects") + ", " +
                     Count(c.router_calls_failed, "router call failed", "router calls failed");
  // 0 means the router has not answered yet, and would otherwise show as the start of Unix time.
  if (c.router_answer_unix != 0) {
    text +=
        ", the router's last answer " + LocalTimeText(static_cast<time_t>(c.router_answer_unix));
  }
  return text;
}

HealthJudgement JudgeHealth(const AgentState& state, bool delivering, int64_t now_ns) {
  // The reporting loop's status line holds the counters already.
  const std::string waiting =
      state.phase == AgentPhase::kReporting
          ? std::string()
          : WaitingCause(state) + state.status + "; " + CountersText(state.counters);
  const std::string& said = waiting.empty() ? state.status : waiting;
  // Comes before the rest, since a stuck loop makes the age of its last sample beside the point.
  // The deadline itself still counts as alive.
  if (now_ns > state.alive_until_ns) {
    return {HealthVerdict::kFails, "not alive: the agent's loop made no progress; it was due " +
                                       Seconds(now_ns - state.alive_until_ns) +
                                       " ago (a stopped or stuck process); " + said};
  }
  if (!delivering) return {HealthVerdict::kHolds, "alive: " + said};
  if (!waiting.empty()) return {HealthVerdict::kFails, "not delivering: " + said};
  // A last sample of 0 is no time; its age would count from the clock's zero.
  if (state.phase != AgentPhase::kReporting || state.last_sample_ns == 0) {
    return {HealthVerdict::kFails, "not delivering: no sample sent yet; " + state.status};
  }
  // At an interval of 5 s the bound is 15 s; an age of exactly 15 s still passes, and one
  // nanosecond more fails.
  const int64_t bound_ns = kDeliveringIntervals * std::chrono::nanoseconds(state.interval).count();
  const int64_t since_ns = now_ns - state.last_sample_ns;
  if (since_ns > bound_ns) {
    return {HealthVerdict::kFails, "not delivering: the last sample went " + Seconds(since_ns) +
                                       " ago, more than " + std::to_string(kDeliveringIntervals) +
                                       " intervals; " + state.status};
  }
  return {HealthVerdict::kHolds,
          "delivering: the last sample went " + Seconds(since_ns) + " ago; " + state.status};
}

}  // namespace orvel
