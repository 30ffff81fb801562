// The status line that systemctl status shows: whether the router answers,
// whether the channel is up, when the latest sample went, and then the cause
// of each thing that fails, each once. A pure function of what the agent
// knows; the reporting loop builds it (agent/liveness.h sends it).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/agent_state.h"
#include "net/peer_failure.h"
#include "router/router_status.h"

namespace orvel {

// What the line says until the first sample has gone. contrib/orvel-agent-setup
// waits on it: it takes it from its generated block (check/setup_rules.cpp),
// which ORVEL_UPDATE_DOCS=1 rewrites.
inline constexpr std::string_view kNoSampleSentYet = "no sample sent yet";

// "router answering, channel down, no sample sent yet; server refused the
// token (401)". `last_sample_sent` in Unix seconds, 0 for none yet. The
// counters, when given, close it: "; 120 samples sent, 0 not sent, ...".
std::string StatusText(const RouterStatus& router, bool router_answering, bool channel_open,
                       const PeerFailure& channel_failure, const PeerFailure& upload_failure,
                       int64_t last_sample_sent, const AgentCounters* counters = nullptr);

}  // namespace orvel
