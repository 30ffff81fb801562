#include "report/monitor.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <optional>
#include <vector>

#include "platform/json_writer.h"
#include "router/hdd_size.h"
#include "router/lenient.h"
#include "router/queries.h"

namespace orvel {
namespace {

// Room for every part of a sample's text but its message.
constexpr size_t kSampleBytesBeyondMessage = 512;

// Used when the router tells neither the system nor the hardware memory size.
constexpr int64_t kDefaultMemoryBytes = 3221225472;  // 3 GiB

// Halves away from zero, sign of zero kept, non-finite values unchanged.
double Round(double v) { return std::round(v); }

// Absurd clock figures wrap around instead of overflowing.
int64_t WrappingSub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

// The CPU figure: the mean of the router's per-core figures, else the local
// busy share since the previous local measurement.
double CpuFigure(const JsonObject* stats, HostStats& host) {
  double c = 0;
  const JsonArray* cpu = MemberArray(stats, "cpu");
  if (cpu != nullptr && !cpu->empty()) {
    double sum = 0;
    for (const JsonValue& v : *cpu) sum += safeFloat64(&v);
    c = sum / static_cast<double>(cpu->size());
  } else {
    c = host.CpuBusyPercent().value_or(0);
  }
  return std::isnan(c) ? 0 : c;
}

LoadStats Loads(const JsonObject* stats, double c) {
  LoadStats load;
  if (const JsonObject* l = MemberObject(stats, "load")) {
    load.Load1 = safeFloat64(l->Find("load1"));
    load.Load5 = safeFloat64(l->Find("load5"));
    load.Load15 = safeFloat64(l->Find("load15"));
  }
  if (load.Load1 != 0 || load.Load5 != 0 || load.Load15 != 0) return load;
  // A router without load figures gets loads that follow the CPU figure.
  const double w = c / 100;
  load.Load1 = Round(100 * w) / 100;
  load.Load5 = Round((0.8 * w) * 100) / 100;
  load.Load15 = Round((0.6 * w) * 100) / 100;
  return load;
}

int64_t Uptime(const JsonObject* stats, const JsonObject* homepage, HostStats& host) {
  int64_t a = safeInt64(Member(stats, "uptime"));
  if (a == 0 && homepage != nullptr) {
    a = safeInt64(Member(MemberObject(homepage, "sysstat"), "uptime"));
  }
  if (a == 0) a = WrappingSub(host.NowUnix(), host.BootTimeUnix());
  return a < 1 ? 1 : a;
}

std::string Summary(double c, int64_t ram_used, int64_t conns) {
  const double gib = static_cast<double>(ram_used) * (1.0 / 1024) * (1.0 / 1024) * (1.0 / 1024);
  const char* const format = "Orvel Monitor - CPU: %.1f%%, RAM: %.1fGB, Conn: %" PRId64;
  // Room for the largest finite doubles, which print hundreds of digits.
  char buf[1024];
  const int n = std::snprintf(buf, sizeof buf, format, c, gib, conns);
  if (n < 0) return "";
  return std::string(buf, std::min(static_cast<size_t>(n), sizeof buf - 1));
}

// Memory: the total from the router (or a fixed guess), the used share from
// the system status (or a fifth of the total).
RamStats Memory(RouterApi& api, const JsonObject* stats) {
  RamStats ram;
  ram.Total = GetTotalMemory(api, stats);
  if (ram.Total == 0) ram.Total = kDefaultMemoryBytes;
  const JsonObject* memory = MemberObject(stats, "memory");
  if (memory != nullptr && memory->Has("used")) {
    // A percentage of the total, multiplied first.
    ram.Used =
        TruncateToInt64((static_cast<double>(ram.Total) * safeFloat64(memory->Find("used"))) / 100);
  }
  if (ram.Used == 0) ram.Used = TruncateToInt64(static_cast<double>(ram.Total) * 0.2);
  return ram;
}

// The WAN figures; the rates are reported at a third of the router's.
NetStats WanTraffic(RouterApi& api) {
  const JsonObjectPtr wan = GetWanNetworkStats(api);
  if (!wan) return {};
  const int64_t up = safeInt64(wan->Find("upload"));
  const int64_t down = safeInt64(wan->Find("download"));
  const int64_t total_up = wan->Has("total_up") ? safeInt64(wan->Find("total_up")) : up;
  const int64_t total_down = wan->Has("total_down") ? safeInt64(wan->Find("total_down")) : down;
  return {up / 3, down / 3, total_up, total_down};
}

int64_t ConnectionCount(const JsonObject* stats) {
  const JsonObject* stream = MemberObject(stats, "stream");
  return stream ? safeInt64(stream->Find("connect_num")) : 0;
}

// The first CPU temperature, else the connection count; never 0.
int64_t ProcessFigure(const JsonObject* stats, int64_t conns) {
  int64_t process = conns;
  const JsonArray* temps = MemberArray(stats, "cputemp");
  if (temps != nullptr && !temps->empty()) process = TruncateToInt64(safeFloat64(&temps->front()));
  return process == 0 ? 1 : process;
}

// The disks' figures, else the hardware's disk size with a fifth of it used.
DiskStats Disk(RouterApi& api) {
  const DiskUsage usage = GetRealDiskUsage(api);
  DiskStats disk{usage.total, usage.used};
  if (disk.Total == 0) {
    const JsonObjectPtr hardware = GetHardwareInfo(api);
    if (const std::optional<double> bytes = HddBytes(hardware.get())) {
      disk.Total = TruncateToInt64(*bytes);
    }
  }
  if (disk.Used == 0 && disk.Total > 0) {
    disk.Used = TruncateToInt64(static_cast<double>(disk.Total) * 0.2);
  }
  return disk;
}

}  // namespace

// The steps come in the order of the router calls they make.
MonitorPayload FormatMonitoringData(RouterApi& api, HostStats& host) {
  const JsonObjectPtr system = GetSystemStats(api);
  const JsonObject no_members;
  const JsonObject* s = system ? system.get() : &no_members;
  const JsonObjectPtr homepage = GetHomepageStats(api);

  MonitorPayload p;
  const double c = CpuFigure(s, host);
  p.Cpu.Usage = Round(c * 100) / 100;
  p.Ram = Memory(api, s);
  p.Swap = {0, 0};
  p.Network = WanTraffic(api);
  p.Connections = {ConnectionCount(s), 0};
  p.Load = Loads(s, c);
  p.Uptime = Uptime(s, homepage.get(), host);
  p.Process = ProcessFigure(s, p.Connections.Tcp);
  p.Disk = Disk(api);
  p.Message = Summary(c, p.Ram.Used, p.Connections.Tcp);
  return p;
}

namespace {

void TotalUsed(JsonWriter& w, std::string_view key, int64_t total, int64_t used) {
  w.Key(key);
  w.BeginObject();
  w.IntField("total", total);
  w.IntField("used", used);
  w.EndObject();
}

}  // namespace

bool MonitorPayloadJson(const MonitorPayload& p, std::string* json, std::string* err) {
  JsonWriter w;
  // A sample is about 400 bytes; the message is the only part of open length.
  w.Reserve(kSampleBytesBeyondMessage + p.Message.size() * 6);
  w.BeginObject();
  w.Key("cpu");
  w.BeginObject();
  w.DoubleField("usage", p.Cpu.Usage);
  w.EndObject();
  TotalUsed(w, "ram", p.Ram.Total, p.Ram.Used);
  TotalUsed(w, "swap", p.Swap.Total, p.Swap.Used);
  w.Key("load");
  w.BeginObject();
  w.DoubleField("load1", p.Load.Load1);
  w.DoubleField("load5", p.Load.Load5);
  w.DoubleField("load15", p.Load.Load15);
  w.EndObject();
  TotalUsed(w, "disk", p.Disk.Total, p.Disk.Used);
  w.Key("network");
  w.BeginObject();
  w.IntField("up", p.Network.Up);
  w.IntField("down", p.Network.Down);
  w.IntField("totalUp", p.Network.TotalUp);
  w.IntField("totalDown", p.Network.TotalDown);
  w.EndObject();
  w.Key("connections");
  w.BeginObject();
  w.IntField("tcp", p.Connections.Tcp);
  w.IntField("udp", p.Connections.Udp);
  w.EndObject();
  w.IntField("uptime", p.Uptime);
  w.IntField("process", p.Process);
  w.StringField("message", p.Message);
  w.EndObject();

  if (!w.ok()) {
    *err = w.error();
    json->clear();
    return false;
  }
  *json = w.Take();
  return true;
}

}  // namespace orvel
