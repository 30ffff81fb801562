// The monitoring sample: the router's current status mapped into the record
// the monitoring server expects from a monitored host, and its JSON text.
// Every figure has a fixed fallback, so a sample is always produced. Runs on
// the reporting loop's thread, the one that owns the RouterApi and HostStats.
#pragma once

#include <cstdint>
#include <string>

#include "platform/host_stats.h"
#include "router/router_api.h"

namespace orvel {

struct CpuStats {
  double Usage = 0;  // busy percentage, two decimals
};

struct RamStats {
  int64_t Total = 0;  // bytes
  int64_t Used = 0;
};

struct SwapStats {
  int64_t Total = 0;
  int64_t Used = 0;
};

struct LoadStats {
  double Load1 = 0;
  double Load5 = 0;
  double Load15 = 0;
};

struct DiskStats {
  int64_t Total = 0;  // the router's unit; bytes when taken from "hdd"
  int64_t Used = 0;
};

struct NetStats {
  int64_t Up = 0;
  int64_t Down = 0;
  int64_t TotalUp = 0;
  int64_t TotalDown = 0;
};

struct ConnStats {
  int64_t Tcp = 0;
  int64_t Udp = 0;
};

// Fields in the order of the JSON keys.
struct MonitorPayload {
  CpuStats Cpu;
  RamStats Ram;
  SwapStats Swap;
  LoadStats Load;
  DiskStats Disk;
  NetStats Network;
  ConnStats Connections;
  int64_t Uptime = 0;   // seconds, at least 1
  int64_t Process = 0;  // never 0
  std::string Message;
};

// Builds one sample with four to six router calls, in this order: system
// status, homepage, hardware (only when the system status has no memory
// total), WAN, disks, hardware (only when the disks give no total). Measures
// the local CPU only when the router gives no CPU figures.
MonitorPayload FormatMonitoringData(RouterApi& api, HostStats& host);

// The compact JSON text of a sample. False, with the JSON writer's error in
// *err and an empty *json, when a figure is not finite.
bool MonitorPayloadJson(const MonitorPayload& payload, std::string* json, std::string* err);

}  // namespace orvel
