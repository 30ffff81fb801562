// Records what a SimVantleServer reports, in order and with the time of each
// event, for a test thread to wait on and inspect. Thread-safe.
#pragma once

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "platform/mutex.h"
#include "sim/sim_vantle_server.h"

namespace orvel::fakes {

struct SimEventRecord {
  sim::SimEvent kind;
  std::string text;
  std::chrono::steady_clock::time_point at;
  time_t unix_second;
};

class SimEventLog {
 public:
  // What to give the server; the log must outlive it.
  sim::SimVantleServer::EventSink Sink();
  void Add(sim::SimEvent kind, const std::string& text) EXCLUDES(mu_);

  // Waits until `count` events of `kind` have come; false when they have not
  // by `limit`.
  bool WaitFor(sim::SimEvent kind, size_t count,
               std::chrono::milliseconds limit = std::chrono::seconds(5)) const EXCLUDES(mu_);
  std::vector<SimEventRecord> All() const EXCLUDES(mu_);
  std::vector<SimEventRecord> Of(sim::SimEvent kind) const;
  std::vector<std::string> Texts(sim::SimEvent kind) const;

 private:
  mutable Mutex mu_;
  mutable CondVar cv_;  // events_ grew
  std::vector<SimEventRecord> events_ GUARDED_BY(mu_);
};

}  // namespace orvel::fakes
