#include "sim_process.h"

#include <chrono>
#include <sstream>

namespace orvel::fakes {

Sim StartSim(std::vector<std::string> args) {
  args.insert(args.begin(), ORVEL_SIM_BIN);
  Sim sim;
  sim.process = std::make_unique<ChildProcess>(args);
  if (!sim.process->WaitForStdout("\nserver: ", std::chrono::seconds(20))) return sim;
  std::istringstream out(sim.process->Stdout());
  std::string router;
  std::string server;
  std::getline(out, router);
  std::getline(out, server);
  if (router.starts_with("router: ")) sim.router = router.substr(8);
  if (server.starts_with("server: ")) sim.server = server.substr(8);
  return sim;
}

}  // namespace orvel::fakes
