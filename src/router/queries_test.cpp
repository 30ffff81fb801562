#include "router/queries.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "fakes/fixture_router.h"
#include "platform/json_reader.h"
#include "router/lenient.h"

namespace orvel {
namespace {

using ::testing::ElementsAre;

// The "id" member of a selected entry, to tell entries apart.
std::optional<int64_t> Id(const JsonObjectPtr& entry) {
  if (entry == nullptr) return std::nullopt;
  return safeInt64(entry->Find("id"));
}

// Answers whose "Data" cannot hold what any query wants.
const char* const kBadShapes[] = {
    R"({"Data":[1,2]})", R"({"Data":"text"})", R"({"Data":null})", R"({"code":0})",
    "unreachable",  // decodes to no object: the call gives nullptr
};

TEST(GetHomepageStatsTest, DataObjectOrNothing) {
  fakes::FixtureRouter router(R"({"homepage|sysstat,ac_status":
      {"Data":{"sysstat":{"uptime":3600}}}})");
  JsonObjectPtr home = GetHomepageStats(router);
  ASSERT_NE(home, nullptr);
  EXPECT_EQ(safeInt64(Member(MemberObject(home.get(), "sysstat"), "uptime")), 3600);
  EXPECT_THAT(router.CallLog(), ElementsAre(R"(homepage show {"TYPE":"sysstat,ac_status"})"));

  for (const char* bad : kBadShapes) {
    router.Set("homepage|sysstat,ac_status", bad);
    EXPECT_EQ(GetHomepageStats(router), nullptr) << bad;
  }
}

TEST(GetSystemStatsTest, InnerSysstatObjectOrDataItself) {
  const struct {
    const char* answer;
    std::optional<int64_t> id;
  } cases[] = {
      {R"({"Data":{"id":1,"sysstat":{"id":2}}})", 2},
      {R"({"Data":{"id":1}})", 1},
      {R"({"Data":{"id":1,"sysstat":"text"}})", 1},
      {R"({"Data":{"id":1,"sysstat":[{"id":2}]}})", 1},
      {R"({"Data":{"id":1,"sysstat":null}})", 1},
      {R"({"Data":{"id":1,"Sysstat":{"id":2}}})", 1},  // keys match case-sensitively
  };
  for (const auto& c : cases) {
    fakes::FixtureRouter router;
    router.Set("sysstat|verinfo,cpu,memory,stream,cputemp", c.answer);
    EXPECT_EQ(Id(GetSystemStats(router)), c.id) << c.answer;
    EXPECT_THAT(router.CallLog(),
                ElementsAre(R"(sysstat show {"TYPE":"verinfo,cpu,memory,stream,cputemp"})"));
  }
  for (const char* bad : kBadShapes) {
    fakes::FixtureRouter router;
    router.Set("sysstat", bad);
    EXPECT_EQ(GetSystemStats(router), nullptr) << bad;
  }
}

TEST(GetSystemStatsTest, ResultKeepsTheAnswerAlive) {
  JsonObjectPtr stats;
  {
    fakes::FixtureRouter router;
    router.Set("sysstat", R"({"Data":{"sysstat":{"uptime":"77"}}})");
    stats = GetSystemStats(router);
  }
  ASSERT_NE(stats, nullptr);
  EXPECT_EQ(safeInt64(stats->Find("uptime")), 77);
}

TEST(GetWanNetworkStatsTest, WanByNameFirstThenPublicAddress) {
  const struct {
    const char* name;
    const char* entries;
    std::optional<int64_t> id;
  } cases[] = {
      {"wan name beats an earlier public address",
       R"([{"id":1,"interface":"lan1","ip_addr":"8.8.8.8"},
           {"id":2,"interface":"wan1","ip_addr":"192.168.1.2"}])",
       2},
      {"first wan name wins", R"([{"id":1,"interface":"wan_2"},{"id":2,"interface":"wan1"}])", 1},
      {"upper case is not wan",
       R"([{"id":1,"interface":"WAN1","ip_addr":"10.0.0.1"},
           {"id":2,"interface":"adsl","ip_addr":"1.2.3.4"}])",
       2},
      {"name must be a string", R"([{"id":1,"interface":["wan1"],"ip_addr":"9.9.9.9"}])", 1},
      {"private prefixes are skipped",
       R"([{"id":1,"ip_addr":"192.168.0.1"},{"id":2,"ip_addr":"10.1.1.1"},
           {"id":3,"ip_addr":"172.20.0.1"},{"id":4,"ip_addr":"100.64.0.1"}])",
       4},
      {"every address text beginning 172. is skipped", R"([{"id":1,"ip_addr":"172.200.0.1"}])",
       std::nullopt},
      {"missing, empty and non-string addresses are skipped",
       R"([{"id":1},{"id":2,"ip_addr":""},{"id":3,"ip_addr":1234},{"id":4,"ip_addr":"5.6.7.8"}])",
       4},
      {"elements that are not objects are passed over",
       R"(["wan0",7,null,[{"interface":"wan9"}],{"id":5,"interface":"wan5"}])", 5},
      {"nothing qualifies", R"([{"id":1,"interface":"lan","ip_addr":"192.168.1.1"}])",
       std::nullopt},
      {"empty list", "[]", std::nullopt},
      {"list is an object", R"({"id":1,"interface":"wan1"})", std::nullopt},
      {"list is a string", R"("wan1")", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FixtureRouter router;
    router.Set("monitor_iface|iface_check,iface_stream",
               std::string(R"({"Data":{"iface_stream":)") + c.entries + "}}");
    EXPECT_EQ(Id(GetWanNetworkStats(router)), c.id);
    EXPECT_THAT(router.CallLog(),
                ElementsAre(R"(monitor_iface show {"TYPE":"iface_check,iface_stream"})"));
  }
  for (const char* bad : kBadShapes) {
    fakes::FixtureRouter router;
    router.Set("monitor_iface", bad);
    EXPECT_EQ(GetWanNetworkStats(router), nullptr) << bad;
  }
}

TEST(GetRealDiskUsageTest, SumsNumericSizesAndMountedUse) {
  fakes::FixtureRouter router;
  router.Set("disk_mgmt|data", R"({"Data":{"data":[
      {"size":1000.9,"partition":[
          {"mounted":{"mt_used":100}},
          {"mounted":{"mt_used":"20GB"}},
          {"mounted":{}},
          {"mounted":{"mt_size":5}},
          {"mounted":"yes"},
          {"name":"sdb9"},
          "not an object"]},
      {"size":"500","partition":[{"mounted":{"mt_used":3}}]},
      {"size":-40,"partition":{"mounted":{"mt_used":1000}}},
      {"size":2},
      7,
      null]}})");
  const DiskUsage usage = GetRealDiskUsage(router);
  EXPECT_EQ(usage.total, 1000 + (-40) + 2);
  EXPECT_EQ(usage.used, 100 + 20 + 3);
  EXPECT_THAT(router.CallLog(), ElementsAre(R"(disk_mgmt show {"TYPE":"data"})"));
}

TEST(GetRealDiskUsageTest, WrongShapesGiveZeros) {
  const char* const answers[] = {R"({"Data":{"data":{"size":5}}})", R"({"Data":{"data":"5"}})",
                                 R"({"Data":{"Data":[{"size":5}]}})", R"({"Data":{"data":[]}})"};
  for (const char* answer : answers) {
    fakes::FixtureRouter router;
    router.Set("disk_mgmt", answer);
    const DiskUsage usage = GetRealDiskUsage(router);
    EXPECT_EQ(usage.total, 0) << answer;
    EXPECT_EQ(usage.used, 0) << answer;
  }
  for (const char* bad : kBadShapes) {
    fakes::FixtureRouter router;
    router.Set("disk_mgmt", bad);
    const DiskUsage usage = GetRealDiskUsage(router);
    EXPECT_EQ(usage.total, 0) << bad;
    EXPECT_EQ(usage.used, 0) << bad;
  }
}

TEST(GetPublicIpFromOrvelTest, FirstAddressOutsideTheTwoPrivatePrefixes) {
  const struct {
    const char* entries;
    const char* ip;
  } cases[] = {
      {R"([{"ip_addr":"192.168.1.1"},{"ip_addr":"10.0.0.2"},{"ip_addr":"172.16.0.5"},
           {"ip_addr":"8.8.8.8"}])",
       "172.16.0.5"},
      {R"([{"ip_addr":"100.64.0.1"}])", "100.64.0.1"},
      {R"([{},{"ip_addr":""},{"ip_addr":42},{"ip_addr":null},{"ip_addr":" 1.2.3.4 "}])",
       " 1.2.3.4 "},
      {R"(["8.8.8.8",3,{"ip_addr":"1.1.1.1"}])", "1.1.1.1"},
      {R"([{"ip_addr":"192.168.0.9"},{"ip_addr":"10.9.9.9"}])", ""},
      {"[]", ""},
      {R"({"ip_addr":"1.1.1.1"})", ""},
  };
  for (const auto& c : cases) {
    fakes::FixtureRouter router;
    router.Set("monitor_iface|iface_check",
               std::string(R"({"Data":{"iface_check":)") + c.entries + "}}");
    EXPECT_EQ(GetPublicIpFromOrvel(router), c.ip) << c.entries;
    EXPECT_THAT(router.CallLog(), ElementsAre(R"(monitor_iface show {"TYPE":"iface_check"})"));
  }
  for (const char* bad : kBadShapes) {
    fakes::FixtureRouter router;
    router.Set("monitor_iface", bad);
    EXPECT_EQ(GetPublicIpFromOrvel(router), "") << bad;
  }
}

TEST(GetTotalMemoryTest, SystemTotalInKibibytesWithoutACall) {
  const struct {
    const char* stats;
    int64_t bytes;
  } cases[] = {
      {R"({"memory":{"total":1024}})", 1048576}, {R"({"memory":{"total":"2048 kB"}})", 2097152},
      {R"({"memory":{"total":0}})", 0},          {R"({"memory":{"total":null}})", 0},
      {R"({"memory":{"total":[]}})", 0},
  };
  for (const auto& c : cases) {
    fakes::FixtureRouter router(R"({"hardwareinfo":{"Data":{"hardwareinfo":{"memory":1}}}})");
    JsonObjectPtr stats = DecodeJsonObject(c.stats);
    EXPECT_EQ(GetTotalMemory(router, stats.get()), c.bytes) << c.stats;
    EXPECT_TRUE(router.calls().empty()) << c.stats;
  }
}

TEST(GetTotalMemoryTest, HardwareMemoryInMebibytes) {
  const struct {
    const char* stats;  // nullptr: no system status at all
    const char* hardware;
    int64_t bytes;
  } cases[] = {
      {R"({"memory":{"used":5}})", R"({"Data":{"hardwareinfo":{"memory":"8192"}}})",
       8192LL * 1048576},
      {R"({"memory":"4096"})", R"({"Data":{"hardwareinfo":{"memory":512}}})", 512LL * 1048576},
      {"{}", R"({"Data":{"hardwareinfo":{"memory":0.5}}})", 0},
      {nullptr, R"({"Data":{"hardwareinfo":{"memory":1}}})", 1048576},
      {"{}", R"({"Data":{"hardwareinfo":{"memory":"abc"}}})", 0},
      {"{}", R"({"Data":{"hardwareinfo":{"cpumodel":"x"}}})", 0},
      {"{}", R"({"Data":{"hardwareinfo":"memory 512"}})", 0},
      {"{}", R"({"Data":[{"hardwareinfo":{"memory":1}}]})", 0},
      {"{}", R"({"Data":"x"})", 0},
      {"{}", R"({"hardwareinfo":{"memory":1}})", 0},
      {"{}", "unreachable", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hardware);
    fakes::FixtureRouter router;
    router.Set("hardwareinfo", c.hardware);
    JsonObjectPtr stats = c.stats ? DecodeJsonObject(c.stats) : nullptr;
    EXPECT_EQ(GetTotalMemory(router, stats.get()), c.bytes);
    // No parameter object at all on this call.
    ASSERT_EQ(router.calls().size(), 1u);
    EXPECT_EQ(router.calls()[0].type, std::nullopt);
    EXPECT_THAT(router.CallLog(), ElementsAre("hardwareinfo show"));
  }
}

TEST(GetHardwareInfoTest, EmptyObjectWhenAStepIsNotAnObject) {
  fakes::FixtureRouter router;
  router.Set("hardwareinfo", R"({"Data":{"hardwareinfo":{"cpumodel":"x"}}})");
  JsonObjectPtr hw = GetHardwareInfo(router);
  ASSERT_NE(hw, nullptr);
  EXPECT_EQ(*MemberString(hw.get(), "cpumodel"), "x");

  router.Set("hardwareinfo", R"({"Data":{"hardwareinfo":[1]}})");
  hw = GetHardwareInfo(router);
  ASSERT_NE(hw, nullptr);
  EXPECT_TRUE(hw->empty());

  router.Remove("hardwareinfo");
  EXPECT_EQ(GetHardwareInfo(router), nullptr);
}

}  // namespace
}  // namespace orvel
