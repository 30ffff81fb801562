// What the service manager sees of the agent: READY=1 once the start-up login
// has succeeded, WATCHDOG=1 as the reporting loop makes progress, STOPPING=1
// on a shutdown signal, and a STATUS= line for `systemctl status`.
//
// The pings come from the loop's own steps (each ends within its bound: a
// tick's sample sent or dropped, an upload, a connect attempt), from its
// router exchanges when a step runs long, and from its waits for the next
// tick, which wake often enough; nothing else pings. A loop that stops
// making progress therefore stops the pings, and the manager restarts the
// agent. Without a service manager nothing is sent, no call adds a system
// call, and a wait is a single sleep.
//
// The same progress renews the deadline that the health command judges the
// agent by (agent/state_file.h): each sign of life promises the next within
// the watchdog period, counted from the end of a wait for a tick. That costs
// a write to shared memory, no system call.
//
// Threads: Ready, Progress, Exchanged and SleepUntil on the reporting loop's
// thread; Stopping from the signal watcher, at any time.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "platform/service_notify.h"
#include "platform/steady_clock.h"

namespace orvel {

class StatePublisher;

class Liveness {
 public:
  // However fast the loop runs, the manager gets at most one message a
  // second, or four per watchdog period when that is shorter.
  static constexpr std::chrono::seconds kMaxRate{1};
  // A wait for the next tick wakes this many times per watchdog period, so
  // that no -interval starves it.
  static constexpr int kWakesPerWatchdog = 4;

  // `longest_step`: the longest the loop may spend in one step between two
  // pings; a watchdog shorter than twice that is raised to it at Ready.
  // `status` builds the STATUS= text; it is called on the loop's thread,
  // only when a message is about to go.
  Liveness(ServiceNotifier notifier, std::chrono::milliseconds longest_step,
           std::function<std::string()> status);

  // Where the deadline goes; none by default. Set before the first step.
  void SetStatePublisher(StatePublisher* state);

  void Ready();
  // A step of the loop has ended.
  void Progress() {
    if (ready_ || state_ != nullptr) Progress(SteadyClock::now());
  }
  void Progress(SteadyTime now);
  // A router exchange within a step has ended. It pings only when the
  // watchdog has waited a quarter of its period (a step of slow calls), so
  // that a quick tick sends one message, after its sample, in its own
  // wake-up: a message per exchange was held back by the rate limit and
  // cost every tick a second wake-up to send the sample's status.
  void Exchanged() {
    if (ready_ || state_ != nullptr) Exchanged(SteadyClock::now());
  }
  void Exchanged(SteadyTime now);
  // Sleeps until `until`, pinging on the way when the watchdog needs it.
  // A message that the rate limit held back at the last step goes first,
  // as soon as the limit allows: what that step did (a sample sent) shows
  // within a second, not a tick later.
  void SleepUntil(SteadyTime until);
  void Stopping() const;
  // The agent ends before it was ready: `cause` becomes the status line.
  void Failed(const std::string& cause) const;

  // The watchdog in force, after Ready; zero when there is none.
  std::chrono::microseconds watchdog() const { return watchdog_; }
  // How long after a sign of life (or a wait's end) the next is due: the
  // watchdog, or what a unit's watchdog would have to allow without one.
  std::chrono::milliseconds Grace() const;
  // A sign of life: the next is due by `due` plus the grace.
  void Beat(SteadyTime due) const;

 private:
  const ServiceNotifier notifier_;
  const std::chrono::milliseconds longest_step_;
  const std::function<std::string()> status_;
  std::chrono::microseconds watchdog_;
  bool ready_ = false;
  SteadyClock::duration min_gap_{};  // between two messages
  SteadyTime last_sent_{};
  bool held_back_ = false;  // a Progress since last_sent_ sent nothing
  StatePublisher* state_ = nullptr;
};

}  // namespace orvel
