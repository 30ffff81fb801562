/*
 * Collects events from the server's callback into one list guarded by mu_, and wakes waiting test
 * threads after each. The readers build on one another: All copies the list under the lock, Of
 * filters that copy, and Texts keeps only the strings.
 */
#include "fakes/sim_event_log.h"

#include <algorithm>

namespace orvel::fakes {

sim::SimVantleServer::EventSink SimEventLog::Sink() {
  return [this](sim::SimEvent kind, const std::string& text) { Add(kind, text); };
}

void SimEventLog::Add(sim::SimEvent kind, const std::string& text) {
  // Not ::time(): it reads the coarse clock, which can lag the agent's
  // system_clock by a tick across a second boundary.
  const auto now = std::chrono::system_clock::now();
  // Cut to whole seconds first, since to_time_t alone may round instead of truncating.
  const time_t unix_second =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(now));
  MutexLock lock(mu_);
  events_.push_back({kind, text, std::chrono::steady_clock::now(), unix_second});
  cv_.NotifyAll();
}

bool SimEventLog::WaitFor(sim::SimEvent kind, size_t count, std::chrono::milliseconds limit) const {
  MutexLock lock(mu_);
  return cv_.WaitFor(mu_, limit, [&]() REQUIRES(mu_) {
    // Counts the whole log, so events from before the call satisfy the wait too.
    return static_cast<size_t>(std::count_if(events_.begin(), events_.end(), [&](const auto& e) {
             return e.kind == kind;
           })) >= count;
  });
}

std::vector<SimEventRecord> SimEventLog::All() const {
  MutexLock lock(mu_);
  return events_;
}

std::vector<SimEventRecord> SimEventLog::Of(sim::SimEvent kind) const {
  std::vector<SimEventRecord> out;
  // All returns a copy, so moving records out leaves the log intact.
  for (SimEventRecord& e : All()) {
    if (e.kind == kind) out.push_back(std::move(e));
  }
  return out;
}

std::vector<std::string> SimEventLog::Texts(sim::SimEvent kind) const {
  std::vector<std::string> out;
  for (SimEventRecord& e : Of(kind)) out.push_back(std::move(e.text));
  return out;
}

}  // namespace orvel::fakes
