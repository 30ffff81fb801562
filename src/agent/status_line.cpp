/*
 * Builds the status line in a fixed order: router, channel and last sample first, separated by
 * commas, then the distinct causes and the optional counters, each after a semicolon.
 */
#include "agent/status_line.h"

#include <algorithm>
#include <ctime>
#include <vector>

#include "platform/log.h"
#include "report/server_cause.h"

namespace orvel {

std::string StatusText(const RouterStatus& router, bool router_answering, bool channel_open,
                       const PeerFailure& channel_failure, const PeerFailure& upload_failure,
                       int64_t last_sample_sent, const AgentCounters* counters) {
  std::string line = router_answering ? "router answering" : "router not answering";
  line += channel_open ? ", channel up" : ", channel down";
  line += last_sample_sent != 0
              ? ", last sample sent " + LocalTimeText(static_cast<time_t>(last_sample_sent))
              : ", " + std::string(kNoSampleSentYet);
  // The causes, each once: a refused token fails the channel and the upload alike.
  std::vector<std::string> causes;
  // Drops empty causes and repeats but keeps the order of first appearance, so the router's cause
  // leads.
  const auto add = [&causes](std::string cause) {
    if (!cause.empty() && std::find(causes.begin(), causes.end(), cause) == causes.end()) {
      causes.push_back(std::move(cause));
    }
  };
  if (!router_answering) add(RouterCause(router));
  if (!channel_open) add(ServerCause(channel_failure));
  // Asked for even while the channel is up, because an upload can fail on its own; an empty cause
  // adds nothing.
  add(ServerCause(upload_failure));
  for (const std::string& cause : causes) line += "; " + cause;
  if (counters != nullptr) line += "; " + CountersText(*counters);
  return line;
}

}  // namespace orvel
