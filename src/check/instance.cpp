/*
 * Turns an instance's name into the input of a check: its settings file is read and parsed, its
 * variables become the process's environment, and the unit's arguments are built from them. The
 * name, the reading and the parsing can each fail, and all three are dealt with before the
 * environment or *input is changed.
 */
#include "check/instance.h"

#include <cstdlib>

#include "check/env_file.h"
#include "platform/ascii.h"
#include "platform/quote.h"
#include "platform/small_file.h"

namespace orvel {
namespace {

// A settings file is a few hundred bytes; the bound keeps a wrong path from
// filling memory.
constexpr size_t kMaxSettingsBytes = 64 * 1024;
constexpr std::chrono::milliseconds kSettingsWait = std::chrono::seconds(5);
constexpr size_t kMaxInstanceName = 64;

}  // namespace

// The name becomes part of file paths, so "/" is not among its characters and "../etc" is refused
// at its first dot. A dot further in, as in "a.b", is allowed.
bool IsInstanceName(const std::string& name) {
  if (name.empty() || name.size() > kMaxInstanceName || name.front() == '.' ||
      name.front() == '-') {
    return false;
  }
  for (const char c : name) {
    if (!(IsAsciiAlpha(c) || IsAsciiDigit(c) || c == '_' || c == '.' || c == '-')) return false;
  }
  return true;
}

bool UseInstance(const std::string& config_dir, const std::string& name,
                 const std::vector<std::string>& extra_args, CheckInput* input, std::string* err) {
  if (!IsInstanceName(name)) {
    *err =
        "not an instance name: " + QuoteString(name) + " (letters, digits, \"_\", \".\" and \"-\")";
    return false;
  }
  const std::string settings = config_dir + "/" + name + ".env";
  const SmallFile file = ReadSmallFile(settings, kMaxSettingsBytes, kSettingsWait);
  if (file.status != SmallFileStatus::kRead) {
    *err = "cannot read " + QuoteString(settings) + ": " + file.error;
    // The hint for a denied read depends on the wording of ReadSmallFile's message, so the two
    // must change together.
    if (file.status == SmallFileStatus::kMissing) {
      *err += " (no such instance: orvel-agent-setup " + name + " makes one)";
    } else if (file.error.find("permission denied") != std::string::npos) {
      *err += " (the instance's files are root's alone: run the check as root)";
    }
    return false;
  }
  EnvironmentVariables vars;
  std::string parse_err;
  if (!ParseEnvironmentFile(file.content, &vars, &parse_err)) {
    *err = QuoteString(settings) + ": " + parse_err +
           ": systemd would refuse the whole file and not start the service";
    return false;
  }
  ::clearenv();
  ::setenv("ORVEL_INSTANCE", name.c_str(), 1);
  // Runs after ORVEL_INSTANCE is set and overwrites, so a file that sets that variable itself
  // wins.
  for (const auto& [variable, value] : vars) ::setenv(variable.c_str(), value.c_str(), 1);

  input->args = {"orvel-agent-check"};
  for (const std::string& arg : UnitArguments(vars)) input->args.push_back(arg);
  input->args.insert(input->args.end(), extra_args.begin(), extra_args.end());
  // Looks the variable up at each call, so it sees the environment as replaced above.
  input->getenv = [](const char* variable) { return std::getenv(variable); };
  input->credentials = InstanceCredentials(config_dir, name);
  input->settings_file = settings;
  input->origin =
      "instance " + name + " (" + settings + ", as orvel-agent@" + name + ".service runs it)";
  return true;
}

}  // namespace orvel
