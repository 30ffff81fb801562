// orvel-agent: reports an Orvel router's status to a Vantle server.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/agent.h"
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
  ApplySecretsFromEnvironment(details, &registry,
                              [](const char* name) { return std::getenv(name); });
  const Options& options = registry.options();
  if (options.Test) {
    std::fputs("=== 测试模式启动 ===\n", stdout);
    std::fflush(stdout);
  }
  const auto client = NewOrvelClient(RouterSettings(options));
  OrvelAgent agent(*client, registry, std::make_unique<LinuxHostStats>(),
                   ServiceNotifier([](const char* name) { return std::getenv(name); }, getpid()));
  BlockShutdownSignals();
  StartSignalWatcher([&agent] { agent.Shutdown(); });
  const int status = agent.Start();
  std::fflush(stdout);
  _exit(status);
}
