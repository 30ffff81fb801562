#include "router/queries.h"

#include <memory>
#include <string_view>

#include "router/lenient.h"

namespace orvel {
namespace {

// A one-member {"TYPE": type} parameter object.
JsonObject TypeParam(std::string_view type) {
  JsonObject::Members members;
  members["TYPE"] = JsonValue::String(std::string(type));
  return JsonObject(std::move(members));
}

// Parameters are built once; the same few go out on every tick.
JsonObjectPtr Show(RouterApi& api, std::string_view func_name, const JsonObject& param) {
  return api.CallAPI(func_name, "show", &param);
}

// A handle on `part` that keeps the whole `answer` alive.
JsonObjectPtr Alias(const JsonObjectPtr& answer, const JsonObject* part) {
  return part ? JsonObjectPtr(answer, part) : nullptr;
}

// Sums of absurd router figures wrap around instead of overflowing.
int64_t WrappingAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

int64_t WrappingMul(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

}  // namespace

JsonObjectPtr GetHomepageStats(RouterApi& api) {
  static const JsonObject param = TypeParam("sysstat,ac_status");
  JsonObjectPtr answer = Show(api, "homepage", param);
  return Alias(answer, MemberObject(answer.get(), "Data"));
}

JsonObjectPtr GetSystemStats(RouterApi& api) {
  static const JsonObject param = TypeParam("verinfo,cpu,memory,stream,cputemp");
  JsonObjectPtr answer = Show(api, "sysstat", param);
  const JsonObject* data = MemberObject(answer.get(), "Data");
  if (data == nullptr) return nullptr;
  const JsonObject* inner = MemberObject(data, "sysstat");
  return Alias(answer, inner ? inner : data);
}

JsonObjectPtr GetWanNetworkStats(RouterApi& api) {
  static const JsonObject param = TypeParam("iface_check,iface_stream");
  JsonObjectPtr answer = Show(api, "monitor_iface", param);
  const JsonArray* entries = MemberArray(MemberObject(answer.get(), "Data"), "iface_stream");
  if (entries == nullptr) return nullptr;
  for (const JsonValue& entry : *entries) {
    const std::string* name = MemberString(entry.AsObject(), "interface");
    if (name && name->starts_with("wan")) return Alias(answer, entry.AsObject());
  }
  for (const JsonValue& entry : *entries) {
    const std::string* ip = MemberString(entry.AsObject(), "ip_addr");
    if (ip && !ip->empty() && !ip->starts_with("192.168.") && !ip->starts_with("10.") &&
        !ip->starts_with("172.")) {
      return Alias(answer, entry.AsObject());
    }
  }
  return nullptr;
}

DiskUsage GetRealDiskUsage(RouterApi& api) {
  static const JsonObject param = TypeParam("data");
  JsonObjectPtr answer = Show(api, "disk_mgmt", param);
  const JsonArray* disks = MemberArray(MemberObject(answer.get(), "Data"), "data");
  DiskUsage usage;
  if (disks == nullptr) return usage;
  for (const JsonValue& disk_value : *disks) {
    const JsonObject* disk = disk_value.AsObject();
    if (disk == nullptr) continue;
    // A size given as text is not counted, unlike "mt_used".
    const JsonValue* size = disk->Find("size");
    if (size && size->IsNumber()) {
      usage.total = WrappingAdd(usage.total, TruncateToInt64(*size->AsNumber()));
    }
    const JsonArray* partitions = MemberArray(disk, "partition");
    if (partitions == nullptr) continue;
    for (const JsonValue& partition : *partitions) {
      const JsonObject* mounted = MemberObject(partition.AsObject(), "mounted");
      if (mounted == nullptr || mounted->empty()) continue;
      usage.used = WrappingAdd(usage.used, safeInt64(mounted->Find("mt_used")));
    }
  }
  return usage;
}

std::string GetPublicIpFromOrvel(RouterApi& api) {
  static const JsonObject param = TypeParam("iface_check");
  JsonObjectPtr answer = Show(api, "monitor_iface", param);
  const JsonArray* entries = MemberArray(MemberObject(answer.get(), "Data"), "iface_check");
  if (entries == nullptr) return "";
  // Unlike the WAN search, "172." addresses count as public here.
  for (const JsonValue& entry : *entries) {
    const std::string* ip = MemberString(entry.AsObject(), "ip_addr");
    if (ip && !ip->empty() && !ip->starts_with("192.168.") && !ip->starts_with("10.")) {
      return *ip;
    }
  }
  return "";
}

JsonObjectPtr GetHardwareInfo(RouterApi& api) {
  JsonObjectPtr answer = api.CallAPI("hardwareinfo", "show", nullptr);
  if (answer == nullptr) return nullptr;
  const JsonObject* hardware = MemberObject(MemberObject(answer.get(), "Data"), "hardwareinfo");
  if (hardware == nullptr) return std::make_shared<JsonObject>();
  return Alias(answer, hardware);
}

int64_t GetTotalMemory(RouterApi& api, const JsonObject* system_stats) {
  const JsonObject* memory = MemberObject(system_stats, "memory");
  if (const JsonValue* total = Member(memory, "total")) {
    return WrappingMul(safeInt64(total), 1024);  // KiB
  }
  JsonObjectPtr hardware = GetHardwareInfo(api);
  const JsonValue* size = Member(hardware.get(), "memory");
  return size ? WrappingMul(safeInt64(size), 1048576) : 0;  // MiB
}

}  // namespace orvel
