#include "agent/state_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "platform/descriptor.h"
#include "platform/small_file.h"

namespace orvel {

// The layout both sides agree on; a new layout gets a new magic.
struct StatePublisher::Record {
  char magic[8];
  std::atomic<uint32_t> sequence;  // odd while a write is under way
  uint32_t size;
  int32_t pid;
  uint32_t phase;
  uint64_t process_start;
  int64_t interval_ms;
  int64_t grace_ms;
  int64_t alive_until_ns;
  int64_t last_sample_ns;
  uint64_t samples_sent;
  uint64_t samples_unsent;
  uint64_t reconnects;
  uint64_t router_calls_failed;
  int64_t last_sample_unix;
  int64_t router_answer_unix;
  uint32_t status_size;
  char status[1020];
};

namespace {

using Record = StatePublisher::Record;

constexpr char kMagic[8] = {'O', 'R', 'V', 'L', 'S', 'T', '0', '1'};
static_assert(std::atomic<uint32_t>::is_always_lock_free,
              "the sequence is shared between processes");

// Only the main thread writes, so the sequence needs no read-modify-write.
template <typename Fn>
void Write(Record* record, Fn fn) {
  const uint32_t sequence = record->sequence.load(std::memory_order_relaxed);
  record->sequence.store(sequence + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  fn(record);
  record->sequence.store(sequence + 2, std::memory_order_release);
}

// A writer stopped halfway leaves the sequence odd: give up after this many
// tries rather than wait for it.
constexpr int kReadTries = 1000;

bool ReadConsistent(const Record* shared, Record* copy) {
  for (int i = 0; i < kReadTries; ++i) {
    const uint32_t before = shared->sequence.load(std::memory_order_acquire);
    if (before % 2 == 0) {
      std::memcpy(static_cast<void*>(copy), static_cast<const void*>(shared), sizeof(Record));
      std::atomic_thread_fence(std::memory_order_acquire);
      if (shared->sequence.load(std::memory_order_relaxed) == before) return true;
    }
    std::this_thread::yield();
  }
  return false;
}

// Maps `fd` whole; unmaps on destruction.
class Mapping {
 public:
  Mapping(int fd, int protection)
      : address_(::mmap(nullptr, sizeof(Record), protection, MAP_SHARED, fd, 0)) {}
  ~Mapping() {
    if (valid()) ::munmap(address_, sizeof(Record));
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;

  bool valid() const { return address_ != MAP_FAILED; }
  Record* record() const { return static_cast<Record*>(address_); }
  void* Release() { return std::exchange(address_, MAP_FAILED); }

 private:
  void* address_;
};

bool IsDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether `path` is a state file that a process of this user left behind.
bool LeftByDeadAgent(const std::string& path) {
  AgentState state;
  std::string ignored;
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
         ReadStateFile(path, &state, &ignored) == StateReadResult::kStale;
}

// An agent killed with SIGKILL cannot remove its file: the next agent of the
// same user in the shared folder does.
void SweepLeftOvers(const std::string& own) {
  const std::string dir = std::string(kSharedStateDir) + "/";
  if (own.compare(0, dir.size(), dir) != 0) return;
  for (const std::string& path : SharedStateFiles()) {
    if (path != own && LeftByDeadAgent(path)) ::unlink(path.c_str());
  }
}

}  // namespace

std::string StateFilePath(const EnvLookup& getenv, pid_t pid) {
  if (const char* dirs = getenv("RUNTIME_DIRECTORY"); dirs != nullptr && *dirs != '\0') {
    // Several RuntimeDirectory= lines give several folders, ':'-separated.
    const std::string_view text(dirs);
    return std::string(text.substr(0, text.find(':'))) + "/" + kStateFileName;
  }
  return std::string(kSharedStateDir) + "/" + kSharedStatePrefix + std::to_string(pid);
}

std::optional<uint64_t> ProcessStartTime(pid_t pid) {
  const SmallFile stat =
      ReadSmallFile("/proc/" + std::to_string(pid) + "/stat", 4096, std::chrono::milliseconds(0));
  if (stat.status != SmallFileStatus::kRead) return std::nullopt;
  // The command name (field 2) is in parentheses and may hold anything, ')'
  // included: the fields after the last ')' are plain numbers.
  const size_t end = stat.content.rfind(')');
  if (end == std::string::npos) return std::nullopt;
  size_t at = end + 1;
  // Field 3 comes first after it; the start time is field 22.
  for (int field = 3; field < 22; ++field) {
    at = stat.content.find(' ', at + 1);
    if (at == std::string::npos) return std::nullopt;
  }
  const char* begin = stat.content.c_str() + at + 1;
  char* parsed_end = nullptr;
  errno = 0;
  const unsigned long long start = std::strtoull(begin, &parsed_end, 10);
  if (parsed_end == begin || errno != 0) return std::nullopt;
  return start;
}

StatePublisher::StatePublisher(Key, std::string path, Record* record)
    : path_(std::move(path)), record_(record) {}

StatePublisher::~StatePublisher() {
  Remove();
  ::munmap(record_, sizeof(Record));
}

std::unique_ptr<StatePublisher> StatePublisher::Create(const std::string& path, std::string* err) {
  const std::optional<uint64_t> start = ProcessStartTime(::getpid());
  if (!start) {
    *err = "cannot read /proc/self/stat";
    return nullptr;
  }
  const int flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd fd(::open(path.c_str(), flags, 0644));
  int open_errno = errno;
  // A PID used again after an agent was killed: its file may go.
  if (!fd.valid() && open_errno == EEXIST && LeftByDeadAgent(path) && ::unlink(path.c_str()) == 0) {
    fd.Reset(::open(path.c_str(), flags, 0644));
    open_errno = errno;
  }
  if (!fd.valid()) {
    *err = path + ": " + ErrnoText(open_errno);
    return nullptr;
  }
  // Whatever the umask: the health command may run as another user.
  if (::fchmod(fd.get(), 0644) != 0 || ::ftruncate(fd.get(), sizeof(Record)) != 0) {
    *err = path + ": " + ErrnoText(errno);
    ::unlink(path.c_str());
    return nullptr;
  }
  Mapping mapping(fd.get(), PROT_READ | PROT_WRITE);
  if (!mapping.valid()) {
    *err = path + ": " + ErrnoText(errno);
    ::unlink(path.c_str());
    return nullptr;
  }
  Record* record = mapping.record();
  Write(record, [&](Record* r) {
    r->size = sizeof(Record);
    r->pid = static_cast<int32_t>(::getpid());
    r->process_start = *start;
    r->phase = static_cast<uint32_t>(AgentPhase::kStarting);
  });
  // Last, so that a reader never takes a half-made record for one.
  std::memcpy(record->magic, kMagic, sizeof(kMagic));
  mapping.Release();
  SweepLeftOvers(path);
  return std::make_unique<StatePublisher>(Key{}, path, record);
}

void StatePublisher::Publish(const AgentState& state) {
  Write(record_, [&state](Record* r) {
    r->phase = static_cast<uint32_t>(state.phase);
    r->interval_ms = state.interval.count();
    r->grace_ms = state.grace.count();
    r->last_sample_ns = state.last_sample_ns;
    r->samples_sent = state.counters.samples_sent;
    r->samples_unsent = state.counters.samples_unsent;
    r->reconnects = state.counters.reconnects;
    r->router_calls_failed = state.counters.router_calls_failed;
    r->last_sample_unix = state.counters.last_sample_unix;
    r->router_answer_unix = state.counters.router_answer_unix;
    r->status_size = static_cast<uint32_t>(std::min(state.status.size(), sizeof(r->status)));
    std::memcpy(r->status, state.status.data(), r->status_size);
  });
}

void StatePublisher::SetAliveUntil(int64_t steady_ns) {
  Write(record_, [steady_ns](Record* r) { r->alive_until_ns = steady_ns; });
}

void StatePublisher::Remove() { ::unlink(path_.c_str()); }

StateReadResult ReadStateFile(const std::string& path, AgentState* state, std::string* err) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    if (errno == ENOENT) return StateReadResult::kMissing;
    *err = path + ": " + ErrnoText(errno);
    return StateReadResult::kUnreadable;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size != static_cast<off_t>(sizeof(Record))) {
    *err = path + ": not the state file of an agent (its size or type)";
    return StateReadResult::kUnreadable;
  }
  const Mapping mapping(fd.get(), PROT_READ);
  if (!mapping.valid()) {
    *err = path + ": " + ErrnoText(errno);
    return StateReadResult::kUnreadable;
  }
  Record copy;
  if (std::memcmp(mapping.record()->magic, kMagic, sizeof(kMagic)) != 0) {
    *err = path + ": not the state file of an agent (its magic)";
    return StateReadResult::kUnreadable;
  }
  if (!ReadConsistent(mapping.record(), &copy)) {
    *err = path + ": a write never ended (is the agent stopped?)";
    return StateReadResult::kUnreadable;
  }
  // The process it names must be alive, be the one that wrote it, and be
  // the file's owner's: nobody else's file can speak for an agent.
  struct stat proc {};
  const std::optional<uint64_t> start = ProcessStartTime(copy.pid);
  if (!start || *start != copy.process_start ||
      ::stat(("/proc/" + std::to_string(copy.pid)).c_str(), &proc) != 0) {
    return StateReadResult::kStale;
  }
  if (proc.st_uid != st.st_uid) {
    *err = path + ": owned by another user than process " + std::to_string(copy.pid);
    return StateReadResult::kUnreadable;
  }
  state->pid = copy.pid;
  state->process_start = copy.process_start;
  state->phase = static_cast<AgentPhase>(copy.phase);
  state->interval = std::chrono::milliseconds(copy.interval_ms);
  state->grace = std::chrono::milliseconds(copy.grace_ms);
  state->alive_until_ns = copy.alive_until_ns;
  state->last_sample_ns = copy.last_sample_ns;
  state->counters = {copy.samples_sent,        copy.samples_unsent,   copy.reconnects,
                     copy.router_calls_failed, copy.last_sample_unix, copy.router_answer_unix};
  state->status.assign(copy.status, std::min<size_t>(copy.status_size, sizeof(copy.status)));
  return StateReadResult::kRead;
}

std::vector<std::string> SharedStateFiles(const std::string& dir) {
  std::vector<std::pair<long, std::string>> found;
  if (DIR* d = ::opendir(dir.c_str())) {
    const std::string_view prefix(kSharedStatePrefix);
    while (const dirent* entry = ::readdir(d)) {
      const std::string_view name(entry->d_name);
      if (name.substr(0, prefix.size()) != prefix || !IsDigits(name.substr(prefix.size()))) {
        continue;
      }
      found.emplace_back(std::stol(std::string(name.substr(prefix.size()))), dir + "/" += name);
    }
    ::closedir(d);
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> paths;
  for (auto& [pid, path] : found) paths.push_back(std::move(path));
  return paths;
}

}  // namespace orvel
