// orvel-sim as the end-to-end tests start it: the built program, its router
// and server addresses read from its first two lines.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "fakes/child_process.h"

namespace orvel::fakes {

struct Sim {
  std::unique_ptr<ChildProcess> process;
  std::string router;  // empty when the sim did not start
  std::string server;
};

// Starts orvel-sim with `args` and waits (with a bound) for its addresses.
Sim StartSim(std::vector<std::string> args = {});

}  // namespace orvel::fakes
