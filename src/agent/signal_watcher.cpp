#include "agent/signal_watcher.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "agent/agent_messages.h"
#include "platform/log.h"

namespace orvel {
namespace {

sigset_t ShutdownSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Its default would end the agent, and systemd counts that as a clean
  // exit, so Restart=on-failure would leave monitoring stopped for good.
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void BlockShutdownSignals() {
  const sigset_t set = ShutdownSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void StartSignalWatcher(std::function<void()> on_signal) {
  std::thread([on_signal = std::move(on_signal)] {
    const sigset_t set = ShutdownSignals();
    for (int signal_number = 0;;) {
      if (sigwait(&set, &signal_number) != 0) continue;
      if (signal_number != SIGHUP) break;
      Log(kSighupIgnored);
    }
    on_signal();
    std::fflush(stdout);
    // Other threads may be mid-call; no destructors may run under them.
    _exit(0);
  }).detach();
}

}  // namespace orvel
