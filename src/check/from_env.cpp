/*
 * Builds the agent's command line from environment variables, as the packaged unit builds it from
 * a settings file, and finds which required addresses are still empty. Extra arguments are
 * appended before that test, so an address given as an option counts as well. The missing names
 * can then be worded as one line for the user.
 */
#include "check/from_env.h"

#include <string_view>

#include "check/env_file.h"

namespace orvel {
namespace {

// The variables the packaged unit reads from NAME.env, in its order.
constexpr const char* kUnitVariables[] = {"ORVEL_URL", "ORVEL_USER", "VANTLE_SERVER",
                                          "ORVEL_AGENT_OPTS"};

struct RequiredAddress {
  const char* variable;
  const char* option;
  const char* what;
};
constexpr RequiredAddress kRequired[] = {
    {"ORVEL_URL", "orvel-url", "the router's address"},
    {"VANTLE_SERVER", "server", "the monitoring server's address"},
};

}  // namespace

std::optional<std::string> LastOptionValue(const std::vector<std::string>& args,
                                           const std::string& name) {
  std::optional<std::string> value;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--") break;
    if (!arg.starts_with('-')) continue;
    arg.remove_prefix(arg.starts_with("--") ? 2 : 1);
    // What follows the name must be nothing or start with =, so a longer option that merely begins
    // with the name is ignored.
    if (!arg.starts_with(name)) continue;
    arg.remove_prefix(name.size());
    if (arg.empty()) {
      // -name VALUE: the next argument is its value, whatever it looks like.
      value = i + 1 < args.size() ? args[++i] : std::string();
    } else if (arg.front() == '=') {
      value = std::string(arg.substr(1));
    }
  }
  return value;
}

FromEnvCommand ContainerCommand(const EnvLookup& getenv,
                                const std::vector<std::string>& extra_args) {
  EnvironmentVariables vars;
  for (const char* name : kUnitVariables) {
    if (const char* v = getenv(name); v != nullptr) vars[name] = v;
  }
  FromEnvCommand command;
  command.args = UnitArguments(vars);
  command.args.insert(command.args.end(), extra_args.begin(), extra_args.end());
  for (const RequiredAddress& r : kRequired) {
    const auto value = LastOptionValue(command.args, r.option);
    // An unset ORVEL_URL has become -orvel-url= by now, so an empty value counts as missing; a
    // later -orvel-url=X replaces it, since the last one wins.
    if (!value || value->empty()) command.missing.emplace_back(r.variable);
  }
  return command;
}

// Names come out in the order of kRequired, whatever order `missing` has, and a name not listed
// there is left out of the sentence.
std::string MissingAddressesLine(const std::vector<std::string>& missing, bool keep_running) {
  std::string names;
  for (const RequiredAddress& r : kRequired) {
    for (const std::string& m : missing) {
      if (m != r.variable) continue;
      if (!names.empty()) names += " and ";
      names += m + " (" + r.what + ")";
    }
  }
  const bool several = missing.size() > 1;
  std::string line =
      "orvel-agent-from-env: the agent is not started: " + names +
      (several ? " are not set; give them as variables" : " is not set; give it as a variable") +
      " (-e NAME=VALUE, an env file, the compose file's environment)";
  if (keep_running) line += "; waiting until stopped (ORVEL_KEEP_RUNNING=1)";
  return line;
}

}  // namespace orvel
