// Turns SIGINT and SIGTERM into an orderly exit: the signals are blocked in
// every thread (BlockShutdownSignals must run on the main thread before any
// other thread exists) and one watcher thread takes them with sigwait. It
// takes SIGHUP too, and says that it ignores it.
#pragma once

#include <functional>

namespace orvel {

void BlockShutdownSignals();

// Starts the watcher. On the first signal it runs `on_signal` and ends the
// process with status 0 at once, without waiting for other threads.
void StartSignalWatcher(std::function<void()> on_signal);

}  // namespace orvel
