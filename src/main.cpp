// orvel-agent: reports an Orvel router's status to a Vantle server.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/agent.h"
#include "agent/agent_messages.h"
#include "agent/environment.h"
#include "agent/options.h"
#include "agent/secret_args.h"
#include "agent/signal_watcher.h"
#include "agent/state_file.h"
#include "agent/waiting_mode.h"
#include "platform/log.h"

namespace {

// The health command's view of this process; none when it cannot be made,
// with the reason in *err (said once, after the test banner: it costs
// nothing else).
std::unique_ptr<orvel::StatePublisher> PublishState(const orvel::EnvLookup& environment,
                                                    std::string* err) {
  return orvel::StatePublisher::Create(orvel::StateFilePath(environment, getpid()), err);
}

// The waiting mode's answer to a setting that cannot be used: nothing changes
// until someone corrects it, so no restart policy should run the agent again
// for it. It waits for a signal; the health command says why.
[[noreturn]] void WaitForRestart(orvel::StatePublisher* state, const std::string& state_err,
                                 const std::string& cause, std::chrono::milliseconds longest_step) {
  using namespace orvel;
  Log(kWaitingForRestart);
  if (state == nullptr) Log(kStateUnpublished, {state_err});
  Liveness liveness(ServiceNotifier(), longest_step, [] { return std::string(); });
  liveness.SetStatePublisher(state);
  if (state != nullptr) {
    AgentState waiting;
    waiting.phase = AgentPhase::kWaitingConfig;
    waiting.grace = liveness.Grace();
    waiting.status = cause;
    state->Publish(waiting);
  }
  BlockShutdownSignals();
  StartSignalWatcher([state] {
    if (state != nullptr) state->Remove();
  });
  WaitForever(liveness);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orvel;
  // A reader of the log that went away (a closed pipe) must not end the
  // agent with the next line; sockets ask for no signal either.
  signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv, argv + argc);
  const EnvLookup environment = [](const char* name) { return std::getenv(name); };
  SetJournalPriorities(StderrIsJournal(environment("JOURNAL_STREAM")));
  OptionRegistry registry;
  std::string diagnostics;
  ParseDetails details;
  switch (ParseCommandLine(args, &registry, &diagnostics, &details)) {
    case ParseOutcome::kHelp:
      WriteStderr(diagnostics);
      return 0;
    case ParseOutcome::kError: {
      // The message, then the usage listing, which is no error of its own.
      const size_t end = diagnostics.find('\n') + 1;
      WriteStartupError(std::string_view(diagnostics).substr(0, end));
      WriteStderr(std::string_view(diagnostics).substr(end));
      return 2;
    }
    case ParseOutcome::kOk:
      break;
  }
  ScrubSecretArguments(details.secret_values, argc, argv);
  ServiceNotifier notifier(environment, getpid());
  const bool keep_running = KeepRunning(environment);
  std::string state_err;
  const std::unique_ptr<StatePublisher> state = PublishState(environment, &state_err);
  std::string err;
  AgentTrust trust;
  if (!ApplyEnvironment(details, &registry, environment, ReadSecretFile,
                        ServiceCredentials(environment), &trust, &err)) {
    WriteStartupError(err);
    // systemctl status shows it beside the exit status.
    notifier.Send("STATUS=" + err);
    if (!keep_running) return 2;
    WaitForRestart(state.get(), state_err, err,
                   LongestLoopStep(AgentLoopSettings(ServerSettings(registry.options(), trust)),
                                   registry.options().Timeout));
  }
  const Options& options = registry.options();
  if (options.Test) {
    std::fputs("=== 测试模式启动 ===\n", stdout);
    std::fflush(stdout);
  }
  if (!state) Log(kStateUnpublished, {state_err});
  const auto client = NewOrvelClient(RouterSettings(options, trust));
  OrvelAgent agent(*client, registry, trust, std::make_unique<LinuxHostStats>(),
                   std::move(notifier), AgentRunMode{keep_running, state.get()});
  // Blocked before the first thread (the watcher, then the channel's reader,
  // reconnect timers, libcurl's resolver) so that all inherit the mask and
  // only the watcher takes the signals. Until here nothing needs an orderly
  // end: the signals' default action is right.
  BlockShutdownSignals();
  StartSignalWatcher([&agent] { agent.Shutdown(); });
  const int status = agent.Start();
  if (state) state->Remove();
  // The channel's reader or a reconnect timer may still be running: _exit
  // runs no static destructors (the logger, OpenSSL's and libcurl's state)
  // under them, and flushes nothing itself.
  std::fflush(stdout);
  _exit(status);
}
