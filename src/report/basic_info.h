// The host description uploaded to the monitoring server: architecture,
// processor, memory and disk sizes, address and system texts of the router,
// and its JSON body. Built on the reporting loop's thread, the one that owns
// the RouterApi. The upload itself lives elsewhere.
#pragma once

#include <cstdint>
#include <string>

#include "router/router_api.h"

namespace orvel {

// Fields in the order of the JSON keys.
struct BasicInfoPayload {
  std::string Arch;
  uint64_t CpuCores = 0;
  std::string CpuName;
  uint64_t DiskTotal = 0;  // bytes
  std::string GpuName;
  std::string Ipv4;
  std::string Ipv6;
  uint64_t MemTotal = 0;  // bytes
  std::string Os;
  std::string KernelVersion;
  uint64_t SwapTotal = 0;
  std::string Version;
  std::string Virtualization;
};

// The fields that never depend on the router; every build starts from a copy.
const BasicInfoPayload& BasicInfoConstants();

// Builds the description with three or four router calls, in this order:
// hardware, system status, interfaces, and hardware again when the system
// status has no memory total. Missing figures take fixed defaults; negative
// figures keep their two's-complement pattern in the unsigned fields.
BasicInfoPayload FormatBasicInfo(RouterApi& api);

// The compact JSON body of the description.
std::string BasicInfoJson(const BasicInfoPayload& info);

}  // namespace orvel
