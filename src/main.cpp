// orvel-agent: reports an Orvel router's status to a Vantle server.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "agent/agent.h"
#include "agent/environment.h"
#include "agent/options.h"
#include "agent/secret_args.h"
#include "agent/signal_watcher.h"
#include "platform/log.h"

int main(int argc, char** argv) {
  using namespace orvel;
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
  std::string err;
  AgentTrust trust;
  if (!ApplyEnvironment(details, &registry, environment, ReadSecretFile,
                        ServiceCredentials(environment), &trust, &err)) {
    WriteStartupError(err);
    // systemctl status shows it beside the exit status.
    notifier.Send("STATUS=" + err);
    return 2;
  }
  const Options& options = registry.options();
  if (options.Test) {
    std::fputs("=== 测试模式启动 ===\n", stdout);
    std::fflush(stdout);
  }
  const auto client = NewOrvelClient(RouterSettings(options, trust));
  OrvelAgent agent(*client, registry, trust, std::make_unique<LinuxHostStats>(),
                   std::move(notifier));
  // Blocked before the first thread (the watcher, then the channel's reader,
  // reconnect timers, libcurl's resolver) so that all inherit the mask and
  // only the watcher takes the signals. Until here nothing needs an orderly
  // end: the signals' default action is right.
  BlockShutdownSignals();
  StartSignalWatcher([&agent] { agent.Shutdown(); });
  const int status = agent.Start();
  // The channel's reader or a reconnect timer may still be running: _exit
  // runs no static destructors (the logger, OpenSSL's and libcurl's state)
  // under them, and flushes nothing itself.
  std::fflush(stdout);
  _exit(status);
}
