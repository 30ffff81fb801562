// orvel-agent-check --health: asks a running agent's published state
// (agent/state_file.h) whether it is alive, or delivering too, and says it in
// one line. Needs no network, no secret and no writable path, so that a
// supervisor's probe (systemd, a container's HEALTHCHECK, Kubernetes) can run
// it every few seconds.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/state_file.h"

namespace orvel {

// The health command's exit statuses, documented in its usage text.
inline constexpr int kHealthHolds = 0;
inline constexpr int kHealthFails = 1;
inline constexpr int kHealthUsage = 2;
inline constexpr int kHealthNoAgent = 3;

struct HealthRequest {
  bool delivering = false;
  std::string instance;  // the packaged unit's instance
  pid_t pid = 0;         // an agent outside the unit
};

// Whether `args` (the words after the program's name) ask for the health
// command at all.
bool AsksForHealth(const std::vector<std::string>& args);

// Parses the words after the program's name; false with the reason in *err.
bool ParseHealthRequest(const std::vector<std::string>& args, HealthRequest* request,
                        std::string* err);

// Where the agents' state may be: the shared folder, and the runtime
// directories of the unit's instances. Tests point them elsewhere.
struct StateLocations {
  std::string shared_dir = kSharedStateDir;
  std::string instances_dir = "/run/orvel-agent";
};

// The judgement of the agent that `request` names, or of the one running
// agent found: its exit status, and its line in *line.
int JudgeRunningAgent(const HealthRequest& request, const StateLocations& where, std::string* line);

// For the full check of an instance: a line on its running agent's state and
// counters, or on there being none.
std::string RunningInstanceLine(const std::string& instance, const StateLocations& where);

}  // namespace orvel
