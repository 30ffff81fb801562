// orvel-agent: reports an Orvel router's status to a Vantle server.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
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
  OptionRegistry registry;
  std::string diagnostics;
  ParseDetails details;
  switch (ParseCommandLine(args, &registry, &diagnostics, &details)) {
    case ParseOutcome::kHelp:
      WriteStderr(diagnostics);
      return 0;
    case ParseOutcome::kError:
      WriteStderr(diagnostics);
      return 2;
    case ParseOutcome::kOk:
      break;
  }
  ScrubSecretArguments(details.secret_values, argc, argv);
  const EnvLookup environment = [](const char* name) { return std::getenv(name); };
  std::string err;
  std::string router_pins;
  if (!ApplySecretSources(details, &registry, environment, ReadSecretFile, &err) ||
      !RouterPinsFromEnvironment(environment, &router_pins, &err)) {
    WriteStderr(err + "\n");
    return 2;
  }
  const Options& options = registry.options();
  if (options.Test) {
    std::fputs("=== 测试模式启动 ===\n", stdout);
    std::fflush(stdout);
  }
  const auto client = NewOrvelClient(RouterSettings(options, router_pins));
  OrvelAgent agent(*client, registry, std::make_unique<LinuxHostStats>(),
                   ServiceNotifier([](const char* name) { return std::getenv(name); }, getpid()));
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
