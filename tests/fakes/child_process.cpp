#include "fakes/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "sim/loopback_listener.h"

extern char** environ;

namespace orvel::fakes {

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::vector<std::string>& env, bool merge_output) {
  int out_pipe[2];
  int err_pipe[2];
  // O_CLOEXEC closes the original pipe ends in the child at exec; the dup2 copies on descriptors 1
  // and 2 lack the flag and stay open. A failure here leaves pid_ at -1 and starts no threads.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  // With merging, nothing in the child writes to the error pipe, so err_ stays empty.
  posix_spawn_file_actions_adddup2(&actions, merge_output ? out_pipe[1] : err_pipe[1],
                                   STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The child starts with no signals blocked, whatever the test thread has.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> env_strings;
  // An added variable replaces an inherited one of the same name: getenv
  // would find the first.
  const auto overridden = [&env](std::string_view entry) {
    // The name keeps its '=', so that PATH= matches an added PATH=/x but not PATHS=/x.
    const std::string_view name = entry.substr(0, entry.find('=') + 1);
    return std::any_of(env.begin(), env.end(),
                       [name](const std::string& e) { return e.starts_with(name); });
  };
  for (char** e = environ; *e; ++e) {
    if (!overridden(*e)) env_strings.emplace_back(*e);
  }
  env_strings.insert(env_strings.end(), env.begin(), env.end());
  std::vector<char*> envp;
  // Pointers are taken only once env_strings is complete, since growing the vector could move the
  // strings.
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (std::string& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  if (posix_spawn(&pid_, argp[0], &actions, &attr, argp.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent must drop its write ends, or Drain would never read end of file. This also ends the
  // drains when the spawn failed.
  close(out_pipe[1]);
  close(err_pipe[1]);
  out_thread_ = std::thread([this, fd = out_pipe[0]] { Drain(fd, false); });
  err_thread_ = std::thread([this, fd = err_pipe[0]] { Drain(fd, true); });
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
  // Both threads use mu_ and the strings, so they must finish before the members are destroyed.
  if (out_thread_.joinable()) out_thread_.join();
  if (err_thread_.joinable()) err_thread_.join();
}

void ChildProcess::Drain(int fd, bool is_stderr) {
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    MutexLock lock(mu_);
    (is_stderr ? err_ : out_).append(buf, static_cast<size_t>(n));
    changed_.NotifyAll();
  }
  close(fd);
  // Counted down only after the last append, so open_pipes_ == 0 means that out_ and err_ are
  // complete.
  MutexLock lock(mu_);
  --open_pipes_;
  changed_.NotifyAll();
}

void ChildProcess::Signal(int signal_number) {
  // A reaped pid may be given to another process, so nothing is sent once status_ is set.
  if (pid_ > 0 && !status_) kill(pid_, signal_number);
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds limit) {
  if (status_ || pid_ <= 0) return status_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int raw = 0;
    // Checked about every 5 ms; a limit of 0 still checks once.
    const pid_t r = waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
      // Exit code 3 gives 3; death by SIGKILL (9) gives -9.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
      // Its last output may still be in the pipes: let the drains finish.
      MutexLock lock(mu_);
      // The drains get at least one second even when the limit is used up, and the status is
      // returned whether they finish or not.
      changed_.WaitUntil(
          mu_, std::max(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(1)),
          [this]() REQUIRES(mu_) { return open_pipes_ == 0; });
      return status_;
    }
    if (r < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string ChildProcess::Stdout() const {
  MutexLock lock(mu_);
  return out_;
}

std::string ChildProcess::StdoutFrom(size_t offset) const {
  MutexLock lock(mu_);
  return offset < out_.size() ? out_.substr(offset) : std::string();
}

std::string ChildProcess::StderrFrom(size_t offset) const {
  MutexLock lock(mu_);
  return offset < err_.size() ? err_.substr(offset) : std::string();
}

std::string ChildProcess::Stderr() const {
  MutexLock lock(mu_);
  return err_;
}

bool ChildProcess::WaitForStderr(std::string_view text, std::chrono::milliseconds limit) {
  MutexLock lock(mu_);
  return changed_.WaitFor(mu_, limit,
                          [&]() REQUIRES(mu_) { return err_.find(text) != std::string::npos; });
}

bool ChildProcess::WaitForStdout(std::string_view text, std::chrono::milliseconds limit) {
  MutexLock lock(mu_);
  return changed_.WaitFor(mu_, limit,
                          [&]() REQUIRES(mu_) { return out_.find(text) != std::string::npos; });
}

int ChildProcess::CountInStderr(std::string_view text) const {
  MutexLock lock(mu_);
  int count = 0;
  // Advancing by one counts overlapping matches too: "aa" occurs twice in "aaa".
  for (size_t pos = err_.find(text); pos != std::string::npos; pos = err_.find(text, pos + 1)) {
    ++count;
  }
  return count;
}

}  // namespace orvel::fakes

namespace orvel::fakes {

int ChildProcess::UnusedLoopbackPort() {
  uint16_t port = 0;
  std::string err;
  // Closed again at once: nothing listens there afterwards.
  const UniqueFd fd = sim::ListenOnLoopback(0, 0, sim::kListenBacklog, &port, &err);
  return fd.valid() ? port : 1;
}

}  // namespace orvel::fakes
