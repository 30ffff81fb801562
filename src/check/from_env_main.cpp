// orvel-agent-from-env: a container's entry point. Builds the agent's
// arguments from the variables of NAME.env as the packaged unit does
// (check/from_env.h) and replaces itself with the agent beside it, so that
// the agent is the container's first process and receives its SIGTERM. It
// never starts the agent without the router's and the server's addresses:
// the built-in defaults are private LAN addresses, and a bare
// `docker run IMAGE` must not reach out to them.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agent/waiting_mode.h"
#include "check/from_env.h"

namespace {

constexpr char kAgentName[] = "orvel-agent";

// The agent in the directory this program runs from (/usr/bin in the image
// and the package, the build tree in tests).
std::string AgentBesideThisProgram() {
  std::vector<char> buf(4096);
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return std::string("/usr/bin/") + kAgentName;
  std::string self(buf.data(), static_cast<size_t>(n));
  return self.substr(0, self.rfind('/') + 1) + kAgentName;
}

// As the container's first process a signal without a handler does nothing:
// SIGTERM and SIGINT are waited for explicitly.
int WaitUntilStopped() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return 2;
  int signal_number = 0;
  return sigwait(&set, &signal_number) == 0 ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> extra(argv + 1, argv + argc);
  const orvel::FromEnvCommand command = orvel::ContainerCommand(std::getenv, extra);
  const bool keep_running = orvel::KeepRunning(std::getenv);
  if (!command.missing.empty()) {
    std::fprintf(stderr, "%s\n",
                 orvel::MissingAddressesLine(command.missing, keep_running).c_str());
    std::fflush(stderr);
    return keep_running ? WaitUntilStopped() : 2;
  }

  const std::string agent = AgentBesideThisProgram();
  std::vector<char*> agent_argv;
  agent_argv.push_back(const_cast<char*>(agent.c_str()));
  for (const std::string& arg : command.args) agent_argv.push_back(const_cast<char*>(arg.c_str()));
  agent_argv.push_back(nullptr);
  ::execv(agent.c_str(), agent_argv.data());
  std::fprintf(stderr, "orvel-agent-from-env: cannot start %s: %s\n", agent.c_str(),
               std::strerror(errno));
  return 127;
}
