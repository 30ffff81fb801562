// Read-only status queries on the router. Each one makes a single API call
// through RouterApi and picks out what the payload builders need; every
// failure and every unexpected shape of the answer gives the query's empty
// result. No state, no logging, no retries (re-login and repeat belong to the
// RouterApi implementation). Call on the thread that owns the RouterApi.
//
// Returned objects are parts of a freshly decoded answer and keep the whole
// answer alive; they belong to the caller.
#pragma once

#include <cstdint>
#include <string>

#include "platform/json_value.h"
#include "router/router_api.h"

namespace orvel {

struct DiskUsage {
  int64_t total = 0;
  int64_t used = 0;
};

// The "Data" object of "homepage", or nullptr.
JsonObjectPtr GetHomepageStats(RouterApi& api);

// The system status: "Data"["sysstat"] when it is an object, else "Data";
// nullptr when "Data" is not an object.
JsonObjectPtr GetSystemStats(RouterApi& api);

// The WAN interface's entry of "iface_stream": the first one named "wan...",
// else the first with a public-looking address; nullptr when none qualifies.
JsonObjectPtr GetWanNetworkStats(RouterApi& api);

// Disk sizes and used space summed over all disks; both 0 when nothing can be
// read. Units as the router gives them.
DiskUsage GetRealDiskUsage(RouterApi& api);

// The first "iface_check" address that does not begin "192.168." or "10.";
// empty when there is none.
std::string GetPublicIpFromOrvel(RouterApi& api);

// The hardware description, "Data"["hardwareinfo"] of a "hardwareinfo" call
// (made without a parameter object). An empty object when either step is not
// an object; nullptr when the call gives nothing.
JsonObjectPtr GetHardwareInfo(RouterApi& api);

// Memory size in bytes: "memory"["total"] of `system_stats` (KiB) when that
// key is there, whatever its value; otherwise "memory" of the hardware
// description (MiB). 0 when neither can be found.
int64_t GetTotalMemory(RouterApi& api, const JsonObject* system_stats);

}  // namespace orvel
