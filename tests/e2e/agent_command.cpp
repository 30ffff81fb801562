/*
 * Builds the words that start the agent from an environment variable, read anew on each call, or
 * else from the built binary.
 */
#include "agent_command.h"

#include <cstdlib>
#include <sstream>

#include "fakes/child_process.h"

namespace orvel::fakes {

std::vector<std::string> AgentCommand() {
  std::vector<std::string> words;
  if (const char* command = std::getenv("ORVEL_AGENT_CMD")) {
    std::istringstream in(command);
    for (std::string word; in >> word;) words.push_back(word);
  }
  // A variable that is unset, empty or only spaces gives no words; with this one, back() in
  // AgentProgram has an element.
  if (words.empty()) words.push_back(ORVEL_AGENT_BIN);
  return words;
}

std::string AgentProgram() { return AgentCommand().back(); }

std::vector<std::string> AgentArgv(const std::vector<std::string>& args) {
  std::vector<std::string> argv = AgentCommand();
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::string DeadURL() {
  return "http://127.0.0.1:" + std::to_string(ChildProcess::UnusedLoopbackPort());
}

}  // namespace orvel::fakes
