/*
 * Finds the state files that may belong to running agents, reads them, and turns one agent's state
 * into an exit status and a line. ParseHealthRequest fills the request, and JudgeRunningAgent
 * makes paths of it: a single one for a named agent, otherwise those in the shared folder and the
 * instances' directories. ReadAll keeps the states it can read, and one must remain for Judged to
 * pass to JudgeHealth. RunningInstanceLine goes the same way but keeps only the line.
 */
#include "check/health.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "agent/agent_state.h"
#include "check/instance.h"
#include "platform/quote.h"
#include "platform/steady_clock.h"

namespace orvel {
namespace {

// Nine digits are at most 999999999, which fits a 32-bit pid_t, so the conversion cannot overflow.
// "-5" and "12x" fail the digit test; "0" passes it and is refused at the end, after *pid has been
// written.
bool ParsePid(const std::string& text, pid_t* pid) {
  if (text.empty() || text.size() > 9 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  *pid = static_cast<pid_t>(std::strtol(text.c_str(), nullptr, 10));
  return *pid > 0;
}

std::string InstanceFile(const StateLocations& where, const std::string& instance) {
  return where.instances_dir + "/" + instance + "/" + kStateFileName;
}

// A directory that cannot be opened gives an empty list, not an error. The paths are only
// candidates: whether a state file is there shows when ReadAll reads it.
std::vector<std::string> InstanceFiles(const StateLocations& where) {
  std::vector<std::string> paths;
  if (DIR* d = ::opendir(where.instances_dir.c_str())) {
    while (const dirent* entry = ::readdir(d)) {
      // This also drops "." and "..", since an instance's name cannot begin with a dot.
      if (IsInstanceName(entry->d_name)) paths.push_back(InstanceFile(where, entry->d_name));
    }
    ::closedir(d);
  }
  // readdir promises no order; sorting keeps the list of process IDs in a message the same from
  // run to run.
  std::sort(paths.begin(), paths.end());
  return paths;
}

struct Found {
  std::string path;
  AgentState state;
};

// The agents whose state can be read among `paths`; the reason why not in
// *unreadable for the others that are not merely gone.
std::vector<Found> ReadAll(const std::vector<std::string>& paths, std::string* unreadable) {
  std::vector<Found> found;
  for (const std::string& path : paths) {
    Found f{path, {}};
    std::string err;
    switch (ReadStateFile(path, &f.state, &err)) {
      case StateReadResult::kRead:
        found.push_back(std::move(f));
        break;
      // A later unreadable file replaces the reason of an earlier one, so the caller has one
      // reason to show.
      case StateReadResult::kUnreadable:
        *unreadable = err;
        break;
      case StateReadResult::kMissing:
      case StateReadResult::kStale:
        break;
    }
  }
  return found;
}

std::string Judged(const Found& agent, bool delivering, int* status) {
  // The time now must come from the steady clock, because the agent publishes its deadline on that
  // clock.
  const HealthJudgement judgement =
      JudgeHealth(agent.state, delivering, SteadyNs(SteadyClock::now()));
  *status = judgement.verdict == HealthVerdict::kHolds ? kHealthHolds : kHealthFails;
  return "agent " + std::to_string(agent.state.pid) + ": " +
         QuoteString(judgement.line, QuoteStyle::kBare);
}

}  // namespace

bool AsksForHealth(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), "--health") != args.end();
}

// On false, *request may already hold the words read before the bad one. A repeated option keeps
// its last value.
bool ParseHealthRequest(const std::vector<std::string>& args, HealthRequest* request,
                        std::string* err) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--health") continue;
    if (arg == "--delivering") {
      request->delivering = true;
      continue;
    }
    if (arg != "--instance" && arg != "--pid") {
      *err = "--health takes --delivering, --instance NAME or --pid PID, not " + QuoteString(arg);
      return false;
    }
    if (i + 1 == args.size()) {
      *err = arg + " needs a value";
      return false;
    }
    // Advancing i here keeps the loop from reading the value as a word of its own.
    const std::string& value = args[++i];
    if (arg == "--instance") {
      if (!IsInstanceName(value)) {
        *err = "not an instance name: " + QuoteString(value);
        return false;
      }
      request->instance = value;
    } else if (!ParsePid(value, &request->pid)) {
      *err = "not a process ID: " + QuoteString(value);
      return false;
    }
  }
  // An empty name and process ID 0 mean "not given"; neither can be typed in, as IsInstanceName
  // and ParsePid refuse them.
  if (!request->instance.empty() && request->pid != 0) {
    *err = "--instance and --pid name one agent each: give one of them";
    return false;
  }
  return true;
}

int JudgeRunningAgent(const HealthRequest& request, const StateLocations& where,
                      std::string* line) {
  std::vector<std::string> paths;
  if (!request.instance.empty()) {
    paths.push_back(InstanceFile(where, request.instance));
  } else if (request.pid != 0) {
    paths.push_back(SharedStateFile(where.shared_dir, request.pid));
  } else {
    paths = SharedStateFiles(where.shared_dir);
    const std::vector<std::string> instances = InstanceFiles(where);
    paths.insert(paths.end(), instances.begin(), instances.end());
  }
  std::string unreadable;
  const std::vector<Found> found = ReadAll(paths, &unreadable);
  // Counted after reading, so files left behind by stopped agents do not make the choice
  // ambiguous. A request that names an agent has one path and cannot get here.
  if (found.size() > 1) {
    std::string pids;
    for (const Found& f : found) pids += (pids.empty() ? "" : ", ") + std::to_string(f.state.pid);
    *line = "several agents run (" + pids + "): name one with --pid PID or --instance NAME";
    return kHealthUsage;
  }
  // Comes before the unreadable case: with no agent named, one readable agent is judged even if a
  // broken file lies beside it.
  if (found.size() == 1) {
    int status = kHealthFails;
    *line = Judged(found.front(), request.delivering, &status);
    return status;
  }
  // A state that exists but cannot be judged is no health.
  if (!unreadable.empty()) {
    *line = "not alive: " + QuoteString(unreadable, QuoteStyle::kBare);
    return kHealthFails;
  }
  if (!request.instance.empty()) {
    *line = "no running agent found for instance " + request.instance + " (" +
            InstanceFile(where, request.instance) + ")";
  } else if (request.pid != 0) {
    *line = "no running agent found with process ID " + std::to_string(request.pid);
  } else {
    *line = "no running agent found (" + where.shared_dir + "/" + kSharedStatePrefix + "PID, " +
            where.instances_dir + "/NAME/" + kStateFileName + ")";
  }
  // Reached only when each candidate was missing or stale, so a probe can tell "not running" from
  // "running but failing".
  return kHealthNoAgent;
}

// The status can be dropped because JudgeRunningAgent sets the line on each of its returns.
// `instance` must not be empty: that would ask for whichever agent is found.
std::string RunningInstanceLine(const std::string& instance, const StateLocations& where) {
  HealthRequest request;
  request.instance = instance;
  request.delivering = true;
  std::string line;
  JudgeRunningAgent(request, where, &line);
  return "running instance: " + line;
}

}  // namespace orvel
