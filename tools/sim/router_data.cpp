/*
 * Builds the JSON answers of a simulated router as pure functions of the elapsed seconds: the same
 * time gives the same numbers, and no state is kept between calls. RouterData picks a builder by
 * function name and hands it one JsonWriter, into which the helpers write in turn, so each Begin
 * needs its End before control returns. The figures come from sine waves around fixed means, and
 * the traffic totals are exact integrals of the traffic rates, so a client that differentiates
 * totals gets matching rates.
 */
#include "router_data.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numbers>

#include "platform/json_writer.h"

namespace orvel::sim {
namespace {

constexpr int kCores = 4;
constexpr int64_t kMemoryMiB = 8192;
constexpr int64_t kUptimeAtStart = 3 * 86400 + 4 * 3600 + 17 * 60;  // a router up for days
// Divided by 2^30 this gives 931.5, the figure Hardware writes out by hand; change both together.
constexpr int64_t kDiskBytes = 1000204886016;                       // "931.5GB"
constexpr char kWanAddress[] = "203.0.113.45";                      // documentation range
constexpr char kLanAddress[] = "192.168.1.1";

// sin of a wave with this period (seconds) and phase.
double Wave(double t, double period, double phase = 0) {
  return std::sin(2 * std::numbers::pi * t / period + phase);
}

double Round2(double v) { return std::round(v * 100) / 100; }

// A traffic direction: a rate that swings around `mean` by `swing` (never
// below mean - swing, so never negative) and its total, the integral of the
// rate, which therefore only grows.
struct Traffic {
  // Keep swing below mean: a rate below zero would make the total fall.
  double mean;
  double swing;
  double period;
  int64_t total_at_start;

  int64_t Rate(double t) const { return static_cast<int64_t>(mean + swing * Wave(t, period)); }
  // Integrating mean + swing * sin(w * t) from 0 gives this closed form, which is total_at_start
  // at t = 0. Over a whole period the cosine term vanishes: kWanUp adds 1.2e6 * 17 = 20.4e6 every
  // 17 seconds.
  int64_t Total(double t) const {
    const double w = 2 * std::numbers::pi / period;
    return total_at_start + static_cast<int64_t>(mean * t + swing / w * (1 - std::cos(w * t)));
  }
};

constexpr Traffic kWanUp{1.2e6, 0.8e6, 17, 48'213'004'551};
constexpr Traffic kWanDown{5.5e6, 4.0e6, 11, 391'877'120'734};
constexpr Traffic kLanUp{5.0e6, 3.5e6, 13, 402'114'220'019};
constexpr Traffic kLanDown{1.1e6, 0.7e6, 19, 50'006'170'882};

// The core number shifts the phase, so the cores do not move in step. The waves keep the value
// within 22 ± 20, that is 2 to 42; the clamp matters only if those constants grow.
double CpuPercent(double t, int core) {
  const double v = 22 + 14 * Wave(t, 40, core) + 6 * Wave(t, 9.7, 1.7 * core);
  return std::clamp(v, 0.5, 99.5);
}

double CpuAverage(double t) {
  double sum = 0;
  for (int i = 0; i < kCores; ++i) sum += CpuPercent(t, i);
  return sum / kCores;
}

int64_t Uptime(double t) { return kUptimeAtStart + static_cast<int64_t>(t); }

// An absent type selects every section, an empty one none. Names must match whole, without
// trimming: "a,b" is tested as "a", then as "b". After the last comma find returns npos, and
// substr then takes all that is left.
bool TypeHas(const std::optional<std::string>& type, std::string_view section) {
  if (!type) return true;
  std::string_view rest = *type;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    if (rest.substr(0, comma) == section) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

void SystemStatus(JsonWriter& w, double t, bool memory_total) {
  w.BeginObject();
  w.Key("verinfo");
  w.BeginObject();
  w.Key("verstring");
  w.String("3.9.2 Build20240611 x64");
  w.Key("arch");
  w.String("x86");
  w.EndObject();

  // Loosely typed like the real thing: percentages as texts.
  w.Key("cpu");
  w.BeginArray();
  for (int i = 0; i < kCores; ++i) {
    char text[16];
    std::snprintf(text, sizeof text, "%.1f%%", CpuPercent(t, i));
    w.String(text);
  }
  w.EndArray();

  w.Key("memory");
  w.BeginObject();
  if (memory_total) {
    w.Key("total");
    w.Int(kMemoryMiB * 1024);
  }
  w.Key("used");
  // Stays between 32 and 50 whatever the total is, so it is not an amount in the unit of "total".
  w.Int(static_cast<int64_t>(std::lround(41 + 7 * Wave(t, 120) + 2 * Wave(t, 23))));
  w.EndObject();

  w.Key("stream");
  w.BeginObject();
  w.Key("connect_num");
  w.Int(static_cast<int64_t>(std::lround(1850 + 600 * Wave(t, 45) + 150 * Wave(t, 7, 2))));
  w.EndObject();

  // Load follows the processors, the longer averages later and flatter.
  w.Key("load");
  w.BeginObject();
  w.Key("load1");
  // An average of 22 percent over 4 cores gives 0.88. Only load1 is computed from CpuAverage; the
  // other two are waves of their own.
  w.Double(Round2(CpuAverage(t) / 100 * kCores));
  w.Key("load5");
  w.Double(Round2(0.8 + 0.3 * Wave(t - 60, 40)));
  w.Key("load15");
  w.Double(Round2(0.7 + 0.1 * Wave(t - 180, 300)));
  w.EndObject();

  w.Key("uptime");
  w.Int(Uptime(t));

  w.Key("cputemp");
  w.BeginArray();
  w.Int(static_cast<int64_t>(std::lround(47 + 6 * Wave(t, 50) + CpuAverage(t) / 10)));
  w.Int(static_cast<int64_t>(std::lround(45 + 6 * Wave(t, 50, 0.4) + CpuAverage(t) / 10)));
  w.EndArray();
  w.EndObject();
}

void Interface(JsonWriter& w, const char* name, const char* address, const Traffic& up,
               const Traffic& down, double t, bool with_traffic) {
  w.BeginObject();
  w.Key("interface");
  w.String(name);
  w.Key("ip_addr");
  w.String(address);
  if (with_traffic) {
    w.Key("upload");
    w.Int(up.Rate(t));
    w.Key("download");
    w.Int(down.Rate(t));
    w.Key("total_up");
    w.Int(up.Total(t));
    w.Key("total_down");
    w.Int(down.Total(t));
  }
  w.EndObject();
}

void Interfaces(JsonWriter& w, const std::optional<std::string>& type, double t) {
  w.BeginObject();
  // The order of sections is fixed here, not by the order in type. A type that names neither
  // yields an empty object.
  for (const char* section : {"iface_check", "iface_stream"}) {
    if (!TypeHas(type, section)) continue;
    const bool traffic = std::string_view(section) == "iface_stream";
    w.Key(section);
    w.BeginArray();
    Interface(w, "lan1", kLanAddress, kLanUp, kLanDown, t, traffic);
    Interface(w, "wan1", kWanAddress, kWanUp, kWanDown, t, traffic);
    w.EndArray();
  }
  w.EndObject();
}

void Disks(JsonWriter& w, double t) {
  // Grows by 45e6 per 300-second wave, but the wave is steeper than the trend, so the value also
  // dips at times. Nothing caps it at kDiskBytes, which it would reach after about 60 days.
  const auto used = static_cast<int64_t>(212.3e9 + 150e3 * t + 40e6 * Wave(t, 300));
  w.BeginObject();
  w.Key("data");
  w.BeginArray();
  w.BeginObject();
  w.Key("name");
  w.String("sda");
  w.Key("size");
  w.Int(kDiskBytes);
  w.Key("partition");
  w.BeginArray();
  w.BeginObject();
  w.Key("name");
  w.String("sda1");
  w.Key("mounted");
  w.BeginObject();
  w.Key("mt_point");
  w.String("/data");
  w.Key("mt_used");
  w.Int(used);
  w.EndObject();
  w.EndObject();
  w.BeginObject();  // a swap partition: not mounted
  w.Key("name");
  w.String("sda2");
  w.Key("mounted");
  w.BeginObject();
  w.EndObject();
  w.EndObject();
  w.EndArray();
  w.EndObject();
  w.EndArray();
  w.EndObject();
}

void Hardware(JsonWriter& w) {
  w.BeginObject();
  w.Key("hardwareinfo");
  w.BeginObject();
  w.Key("cpumodel");
  w.String("Intel(R) Celeron(R) J4125 CPU @ 2.00GHz");
  w.Key("cpucores");
  w.Int(kCores);
  w.Key("memory");
  w.Int(kMemoryMiB);
  w.Key("hdd");
  w.String("ST1000DM010 (931.5GB)");
  w.EndObject();
  w.EndObject();
}

}  // namespace

// Returns nullopt for an unknown func_name. Only monitor_iface looks at type, and only sysstat at
// memory_total.
std::optional<std::string> RouterData(std::string_view func_name,
                                      const std::optional<std::string>& type, double seconds,
                                      bool memory_total) {
  // Times before the start count as 0, so uptime and totals never fall below their starting
  // values.
  const double t = std::max(seconds, 0.0);
  JsonWriter w;
  if (func_name == "sysstat") {
    w.BeginObject();
    w.Key("sysstat");
    SystemStatus(w, t, memory_total);
    w.EndObject();
  } else if (func_name == "homepage") {
    w.BeginObject();
    w.Key("sysstat");
    w.BeginObject();
    w.Key("uptime");
    w.Int(Uptime(t));
    w.EndObject();
    w.Key("ac_status");
    w.BeginObject();
    w.Key("online");
    w.Int(3);
    w.EndObject();
    w.EndObject();
  } else if (func_name == "monitor_iface") {
    Interfaces(w, type, t);
  } else if (func_name == "disk_mgmt") {
    Disks(w, t);
  } else if (func_name == "hardwareinfo") {
    Hardware(w);
  } else {
    return std::nullopt;
  }
  return w.Take();
}

}  // namespace orvel::sim
