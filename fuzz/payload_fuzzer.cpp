// A router answer of any shape through the lenient number readers and both
// payload builders. The decoded object answers every router call, so one
// input can reach the system, homepage, WAN, disk, interface and hardware
// readers at once ({"Data": {...}} holds all their keys side by side).
// Besides not crashing or tripping UBSan: lenient figures are finite, the
// sample keeps its promised bounds, and both JSON texts decode.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check.h"
#include "platform/json_reader.h"
#include "report/basic_info.h"
#include "report/monitor.h"
#include "router/lenient.h"

namespace orvel {
namespace {

using fuzz::Check;

class SameAnswerRouter : public RouterApi {
 public:
  explicit SameAnswerRouter(JsonObjectPtr answer) : answer_(std::move(answer)) {}
  JsonObjectPtr CallAPI(std::string_view, std::string_view, const JsonObject*) override {
    return answer_;
  }

 private:
  const JsonObjectPtr answer_;
};

class FixedHostStats : public HostStats {
 public:
  std::optional<double> CpuBusyPercent() override { return 12.5; }
  int64_t BootTimeUnix() override { return 1'700'000'000; }
  int64_t NowUnix() override { return 1'700'086'400; }
};

void CheckLenient(const JsonValue& v) {
  const double f = safeFloat64(&v);
  Check(std::isfinite(f), "safeFloat64 is finite");
  if (v.AsString() != nullptr) Check(f >= 0, "a string's figure is never negative");
  if (v.AsNumber() != nullptr) Check(f == *v.AsNumber(), "a number reads as itself");
  Check(safeInt64(&v) == TruncateToInt64(f), "safeInt64 truncates safeFloat64");

  if (const JsonArray* items = v.AsArray()) {
    for (const JsonValue& item : *items) CheckLenient(item);
  }
  if (const JsonObject* object = v.AsObject()) {
    for (const auto& [key, member] : object->members()) CheckLenient(member);
  }
}

bool DecodesAsObject(const std::string& json) { return DecodeJsonObject(json) != nullptr; }

}  // namespace
}  // namespace orvel

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvel;
  const JsonObjectPtr answer =
      DecodeJsonObject(std::string_view(reinterpret_cast<const char*>(data), size));
  if (answer) {
    for (const auto& [key, member] : answer->members()) CheckLenient(member);
  }

  // A failed decode still runs the builders: every call then gives nothing.
  SameAnswerRouter router(answer);
  FixedHostStats host;
  const MonitorPayload sample = FormatMonitoringData(router, host);
  Check(sample.Uptime >= 1, "uptime is at least 1");
  Check(sample.Process != 0, "process is never 0");
  std::string json, err;
  if (MonitorPayloadJson(sample, &json, &err)) {
    Check(DecodesAsObject(json), "the sample's JSON decodes");
  } else {
    Check(!std::isfinite(sample.Cpu.Usage) || !std::isfinite(sample.Load.Load1) ||
              !std::isfinite(sample.Load.Load5) || !std::isfinite(sample.Load.Load15),
          "only a non-finite figure fails the sample's JSON");
    Check(json.empty() && !err.empty(), "a failed sample has an error and no text");
  }

  const BasicInfoPayload info = FormatBasicInfo(router);
  Check(DecodesAsObject(BasicInfoJson(info)), "the basic information's JSON decodes");
  return 0;
}
