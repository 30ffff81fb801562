// Test doubles for the reading side: a RouterApi that answers from a JSON
// fixture and records every call, and HostStats with figures set by the test.
// Single-threaded, like the code they stand in for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host_stats.h"
#include "platform/json_value.h"
#include "router/router_api.h"

namespace orvel::fakes {

// The fixture is one JSON object. Its keys name calls: "func_name|TYPE" for a
// call whose parameter object holds that "TYPE", or "func_name" alone, which
// answers every call of that function not matched more exactly. A key's value
// is the whole answer when it is an object; a missing key or any other value
// (say "unreachable") makes the call give nullptr.
class FixtureRouter : public RouterApi {
 public:
  struct Call {
    std::string func_name;
    std::string action;
    std::optional<std::string> type;  // nullopt: no parameter object at all
    std::string param_json;           // compact JSON of the parameter object, or ""
  };

  // An undecodable fixture aborts the test binary with a message.
  explicit FixtureRouter(std::string_view fixture = "{}");

  // Replaces (or adds) the answer under `key`; `answer_json` is decoded like a
  // router body, so text that does not decode to an object is "unreachable".
  void Set(const std::string& key, std::string_view answer_json);
  // Makes calls under `key` unreachable.
  void Remove(const std::string& key);

  JsonObjectPtr CallAPI(std::string_view func_name, std::string_view action,
                        const JsonObject* param) override;

  const std::vector<Call>& calls() const { return calls_; }
  // The calls as "func_name action" plus " <param JSON>" when one was sent.
  std::vector<std::string> CallLog() const;
  void ClearCalls() { calls_.clear(); }

 private:
  JsonObject::Members answers_;
  std::vector<Call> calls_;
};

// Plain fields that a test sets and reads, hence a struct.
struct FakeHostStats : HostStats {
  std::optional<double> cpu_busy;
  int64_t boot_time = 0;
  int64_t now = 0;
  int cpu_measurements = 0;
  int boot_time_lookups = 0;

  std::optional<double> CpuBusyPercent() override {
    ++cpu_measurements;
    return cpu_busy;
  }
  int64_t BootTimeUnix() override {
    ++boot_time_lookups;
    return boot_time;
  }
  int64_t NowUnix() override { return now; }
};

}  // namespace orvel::fakes
