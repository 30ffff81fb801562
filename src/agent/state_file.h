// Where a running agent publishes its state (agent/agent_state.h) for the
// health command, and how that command finds and reads it.
//
// The file is a small shared mapping that the agent's main thread writes in
// place, so a tick costs no system call: a sequence number around each write
// lets a reader in another process take a consistent copy without a lock, and
// a stopped writer can never block it. Under the packaged unit it lives in the
// unit's runtime directory (systemd removes it with the unit); elsewhere in
// /dev/shm, which a container with a read-only root still has, named by the
// agent's PID so that two agents never share one. The agent removes it when a
// signal ends it; a file that a killed agent left is told apart by its
// process's start time and passed over.
//
// Threads: a StatePublisher's Publish and SetAliveUntil on one thread (the
// agent's main thread); Remove from any (the signal watcher).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent_state.h"
#include "agent/environment.h"

namespace orvel {

// Where the packaged unit's instances keep their state: NAME/state under it
// (the unit's RuntimeDirectory=orvel-agent/%i).
inline constexpr const char* kInstanceStateRoot = "/run/orvel-agent";
inline constexpr const char* kStateFileName = "state";
// The folder and name prefix of the state of agents outside the unit.
inline constexpr const char* kSharedStateDir = "/dev/shm";
inline constexpr const char* kSharedStatePrefix = "orvel-agent.";

// DIR/orvel-agent.PID: the state of agent PID outside the unit.
std::string SharedStateFile(const std::string& dir, pid_t pid);

// $RUNTIME_DIRECTORY/state when the service manager gives a runtime
// directory, else /dev/shm/orvel-agent.PID.
std::string StateFilePath(const EnvLookup& getenv, pid_t pid);

// The start time of process `pid` (/proc/PID/stat field 22); none when it
// does not exist.
std::optional<uint64_t> ProcessStartTime(pid_t pid);

class StatePublisher {
 public:
  // Creates the file (mode 0644: it holds no secret) and maps it. A file of
  // the same name that a dead agent of this user left is replaced; any other
  // is left alone. Null with the reason in *err.
  static std::unique_ptr<StatePublisher> Create(const std::string& path, std::string* err);
  ~StatePublisher();
  StatePublisher(const StatePublisher&) = delete;
  StatePublisher& operator=(const StatePublisher&) = delete;

  // Everything but the deadline, which SetAliveUntil alone writes.
  void Publish(const AgentState& state);
  void SetAliveUntil(int64_t steady_ns);
  // Unlinks the file; the mapping stays until the process ends.
  void Remove();

  const std::string& path() const { return path_; }

 private:
  struct Key {
    explicit Key() = default;
  };

 public:
  struct Record;
  // Through Create only.
  StatePublisher(Key, std::string path, Record* record);

 private:
  const std::string path_;
  Record* const record_;  // the shared mapping, unmapped by the destructor
};

enum class StateReadResult { kRead, kMissing, kStale, kUnreadable };

// Reads the state at `path`: kStale when the process that wrote it is gone
// (or is another one by now), kUnreadable with the reason in *err when it is
// no state file of an agent (a wrong size, owner or magic; a write that
// never ends, as in a process stopped halfway).
StateReadResult ReadStateFile(const std::string& path, AgentState* state, std::string* err);

// The state files in `dir` named kSharedStatePrefix and a PID, in PID order.
std::vector<std::string> SharedStateFiles(const std::string& dir = kSharedStateDir);

}  // namespace orvel
