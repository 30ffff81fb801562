// How the end-to-end tests start the agent: the binary of this build, or the
// command in ORVEL_AGENT_CMD, split at spaces, whose last word is the agent
// binary. That runs the same tests against another build of the agent or
// through a wrapper, for example an arm64 agent under qemu:
//   ORVEL_AGENT_CMD="/usr/bin/qemu-aarch64-static DIR/usr/bin/orvel-agent"
// The first word is started as it stands, without a PATH search.
#pragma once

#include <string>
#include <vector>

namespace orvel::fakes {

// The words before the agent's own arguments.
std::vector<std::string> AgentCommand();
// The agent binary as started: what it sees as its program name.
std::string AgentProgram();
// The command followed by `args`.
std::vector<std::string> AgentArgv(const std::vector<std::string>& args);
// An address on 127.0.0.1 where nothing listens, for a peer a test leaves out.
std::string DeadURL();

}  // namespace orvel::fakes
