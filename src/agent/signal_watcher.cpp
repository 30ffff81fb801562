/*
 * Blocks the two signals by mask, then lets a detached thread collect them with sigwait, run the
 * callback and end the process.
 */
#include "agent/signal_watcher.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

namespace orvel {
namespace {

sigset_t ShutdownSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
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
    int signal_number = 0;
    while (sigwait(&set, &signal_number) != 0) {
    }
    on_signal();
    // _exit skips the stdio flush that exit performs, so output still buffered would be lost
    // without this line.
    std::fflush(stdout);
    // Other threads may be mid-call; no destructors may run under them.
    _exit(0);
  }).detach();
}

}  // namespace orvel
