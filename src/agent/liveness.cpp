#include "agent/liveness.h"

#include <algorithm>
#include <thread>

#include "agent/state_file.h"

namespace orvel {
Liveness::Liveness(ServiceNotifier notifier, std::chrono::milliseconds longest_step,
                   std::function<std::string()> status)
    : notifier_(std::move(notifier)),
      longest_step_(longest_step),
      status_(std::move(status)),
      watchdog_(notifier_.watchdog()) {}

void Liveness::SetStatePublisher(StatePublisher* state) {
  state_ = state;
  Beat(SteadyClock::now());
}

std::chrono::milliseconds Liveness::Grace() const {
  return std::max(std::chrono::ceil<std::chrono::milliseconds>(watchdog_), 2 * longest_step_);
}

void Liveness::Beat(SteadyTime due) const {
  if (state_ == nullptr) return;
  state_->SetAliveUntil(SteadyNs(due + Grace()));
}

void Liveness::Ready() {
  if (!notifier_.enabled()) return;
  std::string message = "READY=1\n";
  // The watchdog must allow the longest step twice over. A shorter one (a
  // -timeout beyond what the unit allows for) is raised, or a healthy agent
  // waiting on a silent router would be killed.
  const std::chrono::microseconds needed = 2 * longest_step_;
  if (watchdog_.count() > 0 && watchdog_ < needed) {
    watchdog_ = needed;
    message += "WATCHDOG_USEC=" + std::to_string(watchdog_.count()) + "\n";
  }
  message += "STATUS=" + status_();
  min_gap_ = kMaxRate;
  if (watchdog_.count() > 0) {
    min_gap_ = std::min<SteadyClock::duration>(min_gap_, watchdog_ / kWakesPerWatchdog);
  }
  ready_ = true;
  last_sent_ = SteadyClock::now();
  notifier_.Send(message);
}

void Liveness::Progress(SteadyTime now) {
  Beat(now);
  if (!ready_) return;
  if (now - last_sent_ < min_gap_) {
    held_back_ = true;
    return;
  }
  last_sent_ = now;
  held_back_ = false;
  notifier_.Send((watchdog_.count() > 0 ? "WATCHDOG=1\nSTATUS=" : "STATUS=") + status_());
}

void Liveness::Exchanged(SteadyTime now) {
  Beat(now);
  if (!ready_ || watchdog_.count() == 0) return;
  if (now - last_sent_ < watchdog_ / kWakesPerWatchdog) return;
  Progress(now);
}

void Liveness::SleepUntil(SteadyTime until) {
  Beat(until);
  if (held_back_ && last_sent_ + min_gap_ < until) {
    std::this_thread::sleep_until(last_sent_ + min_gap_);
    Progress();
    Beat(until);  // the wait is not over: the next sign is due after it
  }
  if (!ready_ || watchdog_.count() == 0) {
    std::this_thread::sleep_until(until);
    return;
  }
  // No ping as the wait ends: the tick's step comes next and pings after its
  // sample, which a ping now would hold back by the rate limit.
  const auto slice =
      std::chrono::duration_cast<SteadyClock::duration>(watchdog_ / kWakesPerWatchdog);
  for (auto now = SteadyClock::now(); until - now > slice; now = SteadyClock::now()) {
    std::this_thread::sleep_until(now + slice);
    Progress();
    Beat(until);
  }
  std::this_thread::sleep_until(until);
}

void Liveness::Stopping() const { notifier_.Send("STOPPING=1"); }

void Liveness::Failed(const std::string& cause) const {
  if (!cause.empty()) notifier_.Send("STATUS=" + cause);
}

}  // namespace orvel
