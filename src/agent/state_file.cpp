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

namespace orvel {

// The layout both sides agree on; a new layout gets a new magic. Every value
// is kept in 32-bit atomic words, lock-free on every architecture we build
// for, and read and written under the sequence with acquire and release
// order alone (no fence, which ThreadSanitizer cannot follow): a 64-bit value
// torn between its halves is caught by the sequence like any other.
namespace {
namespace slot {
enum : size_t {
  kPid = 0,
  kPhase,
  kProcessStart,  // two words each from here on: low, high
  kIntervalMs = kProcessStart + 2,
  kGraceMs = kIntervalMs + 2,
  kAliveUntilNs = kGraceMs + 2,
  kLastSampleNs = kAliveUntilNs + 2,
  kSamplesSent = kLastSampleNs + 2,
  kSamplesUnsent = kSamplesSent + 2,
  kReconnects = kSamplesUnsent + 2,
  kRouterCallsFailed = kReconnects + 2,
  kLastSampleUnix = kRouterCallsFailed + 2,
  kRouterAnswerUnix = kLastSampleUnix + 2,
  kStatusSize = kRouterAnswerUnix + 2,
  kStatus,  // the status text, four bytes a word
};
}  // namespace slot

constexpr size_t kStatusBytes = 1020;
constexpr size_t kWords = slot::kStatus + kStatusBytes / 4;

}  // namespace

struct StatePublisher::Record {
  char magic[8];
  std::atomic<uint32_t> sequence;  // odd while a write is under way
  uint32_t size;
  std::atomic<uint32_t> words[kWords];
};

namespace {

using Record = StatePublisher::Record;

constexpr char kMagic[8] = {'O', 'R', 'V', 'L', 'S', 'T', '0', '1'};
static_assert(std::atomic<uint32_t>::is_always_lock_free, "the record is shared between processes");

// A writer's view of the words: each store is a release, so that no reader
// sees it before the odd sequence that announces the write.
class Words {
 public:
  explicit Words(Record* record) : record_(record) {}
  void Put32(size_t at, uint32_t value) {
    record_->words[at].store(value, std::memory_order_release);
  }
  void Put64(size_t at, uint64_t value) {
    Put32(at, static_cast<uint32_t>(value));
    Put32(at + 1, static_cast<uint32_t>(value >> 32));
  }

 private:
  Record* record_;
};

// Only the main thread writes, so the sequence needs no read-modify-write.
template <typename Fn>
void Write(Record* record, Fn fn) {
  const uint32_t sequence = record->sequence.load(std::memory_order_relaxed);
  record->sequence.store(sequence + 1, std::memory_order_relaxed);
  Words words(record);
  fn(words);
  record->sequence.store(sequence + 2, std::memory_order_release);
}

// A writer stopped halfway leaves the sequence odd: give up after this many
// tries rather than wait for it.
constexpr int kReadTries = 1000;

// Each load is an acquire, so that the sequence read after them cannot come
// first.
bool ReadConsistent(const Record* shared, uint32_t (&copy)[kWords]) {
  for (int i = 0; i < kReadTries; ++i) {
    const uint32_t before = shared->sequence.load(std::memory_order_acquire);
    if (before % 2 == 0) {
      for (size_t w = 0; w < kWords; ++w)
        copy[w] = shared->words[w].load(std::memory_order_acquire);
      if (shared->sequence.load(std::memory_order_relaxed) == before) return true;
    }
    std::this_thread::yield();
  }
  return false;
}

uint64_t Get64(const uint32_t (&copy)[kWords], size_t at) {
  return copy[at] | (static_cast<uint64_t>(copy[at + 1]) << 32);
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

std::string SharedStateFile(const std::string& dir, pid_t pid) {
  return dir + "/" + kSharedStatePrefix + std::to_string(pid);
}

std::string StateFilePath(const EnvLookup& getenv, pid_t pid) {
  if (const char* dirs = getenv("RUNTIME_DIRECTORY"); dirs != nullptr && *dirs != '\0') {
    // Several RuntimeDirectory= lines give several folders, ':'-separated.
    const std::string_view text(dirs);
    return std::string(text.substr(0, text.find(':'))) + "/" + kStateFileName;
  }
  return SharedStateFile(kSharedStateDir, pid);
}

std::optional<uint64_t> ProcessStartTime(pid_t pid) {
  // Through the process's folder, by a name relative to it: an emulator
  // (qemu-user, under which foreign images run) answers an open of
  // /proc/PID/stat for its own process itself, with a start time it
  // estimates a tick off from the kernel's, which every other process reads.
  const UniqueFd dir(
      ::open(("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return std::nullopt;
  const UniqueFd file(::openat(dir.get(), "stat", O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return std::nullopt;
  // The kernel writes the whole line in one read.
  char buffer[4096];
  const ssize_t got = ::read(file.get(), buffer, sizeof(buffer));
  if (got <= 0) return std::nullopt;
  const std::string content(buffer, static_cast<size_t>(got));
  // The command name (field 2) is in parentheses and may hold anything, ')'
  // included: the fields after the last ')' are plain numbers.
  const size_t end = content.rfind(')');
  if (end == std::string::npos) return std::nullopt;
  size_t at = end + 1;
  // Field 3 comes first after it; the start time is field 22.
  for (int field = 3; field < 22; ++field) {
    at = content.find(' ', at + 1);
    if (at == std::string::npos) return std::nullopt;
  }
  const char* begin = content.c_str() + at + 1;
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
  record->size = sizeof(Record);
  Write(record, [&](Words& w) {
    w.Put32(slot::kPid, static_cast<uint32_t>(::getpid()));
    w.Put64(slot::kProcessStart, *start);
    w.Put32(slot::kPhase, static_cast<uint32_t>(AgentPhase::kStarting));
  });
  // Last, so that a reader never takes a half-made record for one.
  std::memcpy(record->magic, kMagic, sizeof(kMagic));
  mapping.Release();
  SweepLeftOvers(path);
  return std::make_unique<StatePublisher>(Key{}, path, record);
}

void StatePublisher::Publish(const AgentState& state) {
  Write(record_, [&state](Words& w) {
    w.Put32(slot::kPhase, static_cast<uint32_t>(state.phase));
    w.Put64(slot::kIntervalMs, static_cast<uint64_t>(state.interval.count()));
    w.Put64(slot::kGraceMs, static_cast<uint64_t>(state.grace.count()));
    w.Put64(slot::kLastSampleNs, static_cast<uint64_t>(state.last_sample_ns));
    w.Put64(slot::kSamplesSent, state.counters.samples_sent);
    w.Put64(slot::kSamplesUnsent, state.counters.samples_unsent);
    w.Put64(slot::kReconnects, state.counters.reconnects);
    w.Put64(slot::kRouterCallsFailed, state.counters.router_calls_failed);
    w.Put64(slot::kLastSampleUnix, static_cast<uint64_t>(state.counters.last_sample_unix));
    w.Put64(slot::kRouterAnswerUnix, static_cast<uint64_t>(state.counters.router_answer_unix));
    const size_t size = std::min(state.status.size(), kStatusBytes);
    w.Put32(slot::kStatusSize, static_cast<uint32_t>(size));
    for (size_t at = 0; at < size; at += 4) {
      uint32_t word = 0;
      std::memcpy(&word, state.status.data() + at, std::min<size_t>(4, size - at));
      w.Put32(slot::kStatus + at / 4, word);
    }
  });
}

void StatePublisher::SetAliveUntil(int64_t steady_ns) {
  Write(record_,
        [steady_ns](Words& w) { w.Put64(slot::kAliveUntilNs, static_cast<uint64_t>(steady_ns)); });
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
  if (std::memcmp(mapping.record()->magic, kMagic, sizeof(kMagic)) != 0) {
    *err = path + ": not the state file of an agent (its magic)";
    return StateReadResult::kUnreadable;
  }
  uint32_t copy[kWords];
  if (!ReadConsistent(mapping.record(), copy)) {
    *err = path + ": a write never ended (is the agent stopped?)";
    return StateReadResult::kUnreadable;
  }
  // The process it names must be alive, be the one that wrote it, and be
  // the file's owner's: nobody else's file can speak for an agent.
  const auto pid = static_cast<pid_t>(copy[slot::kPid]);
  const uint64_t process_start = Get64(copy, slot::kProcessStart);
  struct stat proc {};
  const std::optional<uint64_t> start = ProcessStartTime(pid);
  if (!start || *start != process_start ||
      ::stat(("/proc/" + std::to_string(pid)).c_str(), &proc) != 0) {
    return StateReadResult::kStale;
  }
  if (proc.st_uid != st.st_uid) {
    *err = path + ": owned by another user than process " + std::to_string(pid);
    return StateReadResult::kUnreadable;
  }
  const auto signed64 = [&copy](size_t at) { return static_cast<int64_t>(Get64(copy, at)); };
  state->pid = pid;
  state->process_start = process_start;
  state->phase = static_cast<AgentPhase>(copy[slot::kPhase]);
  state->interval = std::chrono::milliseconds(signed64(slot::kIntervalMs));
  state->grace = std::chrono::milliseconds(signed64(slot::kGraceMs));
  state->alive_until_ns = signed64(slot::kAliveUntilNs);
  state->last_sample_ns = signed64(slot::kLastSampleNs);
  state->counters = {Get64(copy, slot::kSamplesSent), Get64(copy, slot::kSamplesUnsent),
                     Get64(copy, slot::kReconnects),  Get64(copy, slot::kRouterCallsFailed),
                     signed64(slot::kLastSampleUnix), signed64(slot::kRouterAnswerUnix)};
  const size_t size = std::min<size_t>(copy[slot::kStatusSize], kStatusBytes);
  state->status.assign(reinterpret_cast<const char*>(copy + slot::kStatus), size);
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
