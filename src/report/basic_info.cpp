/*
 * Gathers what the router tells about its hardware, software, memory and public address into one
 * flat record, then writes that record as JSON. The answers are read through look-ups that accept
 * a missing object, so a silent router still gives a complete record. Building and writing are
 * joined only by the record, which holds its own copies of the texts.
 */
#include "report/basic_info.h"

#include <optional>

#include "platform/json_writer.h"
#include "router/hdd_size.h"
#include "router/lenient.h"
#include "router/queries.h"

namespace orvel {
namespace {

// Drops the fraction. Sizes of 2^64 bytes or more (only an absurd "hdd" text
// gives one) have no unsigned form and count as unknown.
uint64_t DiskBytes(double bytes) {
  constexpr double kTwo64 = 18446744073709551616.0;
  // The negated form also catches NaN, for which both comparisons are false. The test has to come
  // before the cast: converting a double outside the range of uint64_t is undefined behaviour.
  if (!(bytes >= 0 && bytes < kTwo64)) return 0;
  return static_cast<uint64_t>(bytes);
}

}  // namespace

const BasicInfoPayload& BasicInfoConstants() {
  // Built on the first call and kept for the rest of the program, so callers may hold the
  // reference.
  static const BasicInfoPayload constants = [] {
    BasicInfoPayload p;
    p.GpuName = "None";
    p.Ipv6 = "";
    p.KernelVersion = "Linux";
    p.SwapTotal = 0;
    p.Version = "1.1.40";
    p.Virtualization = "None";
    return p;
  }();
  return constants;
}

BasicInfoPayload FormatBasicInfo(RouterApi& api) {
  const JsonObjectPtr hardware = GetHardwareInfo(api);
  const JsonObjectPtr system = GetSystemStats(api);
  std::string version;
  if (const std::string* v = MemberString(MemberObject(system.get(), "verinfo"), "verstring")) {
    version = *v;
  }
  std::string ip = GetPublicIpFromOrvel(api);

  const std::string* cpu_model = MemberString(hardware.get(), "cpumodel");
  const int64_t cores = safeInt64(Member(hardware.get(), "cpucores"));
  const int64_t memory = system ? GetTotalMemory(api, system.get()) : 0;
  const std::optional<double> disk = HddBytes(hardware.get());

  BasicInfoPayload info = BasicInfoConstants();
  info.Arch = "x86_64";
  // Only an exact zero, which text such as "none" also gives, becomes one core. A count of -2
  // passes this test and is cast to 2^64 - 2.
  info.CpuCores = cores == 0 ? 1 : static_cast<uint64_t>(cores);
  info.CpuName = cpu_model && !cpu_model->empty() ? *cpu_model : "Unknown";
  info.DiskTotal = disk ? DiskBytes(*disk) : 0;
  info.Ipv4 = ip.empty() ? "127.0.0.1" : std::move(ip);
  info.MemTotal = static_cast<uint64_t>(memory);
  info.Os = version.empty() ? "Orvel" : "Orvel (" + version + ")";
  return info;
}

std::string BasicInfoJson(const BasicInfoPayload& info) {
  JsonWriter w;
  w.BeginObject();
  w.StringField("arch", info.Arch);
  w.UintField("cpu_cores", info.CpuCores);
  w.StringField("cpu_name", info.CpuName);
  w.UintField("disk_total", info.DiskTotal);
  w.StringField("gpu_name", info.GpuName);
  w.StringField("ipv4", info.Ipv4);
  w.StringField("ipv6", info.Ipv6);
  w.UintField("mem_total", info.MemTotal);
  w.StringField("os", info.Os);
  w.StringField("kernel_version", info.KernelVersion);
  w.UintField("swap_total", info.SwapTotal);
  w.StringField("version", info.Version);
  w.StringField("virtualization", info.Virtualization);
  w.EndObject();
  return w.Take();  // strings and integers only: nothing can fail
}

}  // namespace orvel
