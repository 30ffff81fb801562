// The agent's command line in a container, where no unit reads NAME.env:
// the same variables, turned into the same arguments as the packaged unit's
// ExecStart=, and the addresses that must not be left to the agent's
// built-in defaults. Pure functions of what they are given.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent/environment.h"

namespace orvel {

struct FromEnvCommand {
  // The agent's arguments, without the program name: UnitArguments of
  // ORVEL_URL, ORVEL_USER, VANTLE_SERVER and ORVEL_AGENT_OPTS, then the
  // container's own arguments (`docker run IMAGE ARGS`).
  std::vector<std::string> args;
  // The variables that leave an address empty, in the order the unit names
  // them (ORVEL_URL, VANTLE_SERVER). An address counts as given when the
  // last -orvel-url or -server in `args` has a value, wherever it came from.
  std::vector<std::string> missing;
};

FromEnvCommand ContainerCommand(const EnvLookup& getenv,
                                const std::vector<std::string>& extra_args);

// The value that the last occurrence of option `name` in `args` gives
// (-name=V, --name=V, -name V, --name V; none after a lone "--"); nothing
// when it does not occur.
std::optional<std::string> LastOptionValue(const std::vector<std::string>& args,
                                           const std::string& name);

// The one line that says why the agent was not started.
std::string MissingAddressesLine(const std::vector<std::string>& missing, bool keep_running);

}  // namespace orvel
