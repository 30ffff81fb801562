/*
 * Checks the monitoring sample from the router's JSON answers through to the finished text. A
 * table row pairs a router fixture with a local CPU figure; RunCases hands both fakes to
 * FormatMonitoringData, serialises the payload with MonitorPayloadJson and looks for the members
 * the row names. One golden text fixes the order and spelling of the whole object, which lets the
 * rows stay partial. Other tests read the call log and counters of the fakes to pin which router
 * calls and local measurements a sample costs. The serialiser is also tested by itself, with a
 * figure JSON cannot hold and with extreme values.
 */
#include "report/monitor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fixture_router.h"

namespace orvel {
namespace {

using ::testing::ElementsAre;

// Fixed times keep the local uptime fallback exact and independent of the real clock: kNow - kBoot
// is the uptime expected when the router supplies none.
constexpr int64_t kBoot = 1699990000;
constexpr int64_t kNow = 1700000000;  // 10000 s after boot

// Rows fill these fields by position, so reordering them breaks the tables below.
struct SampleCase {
  const char* name;
  const char* fixture;  // router answers; a missing call is unreachable
  // The busy percentage the fake host reports, or nullopt for a host without a figure. Some rows
  // set 99.0 beside a usable router array, so a wrongly chosen local figure would show up in the
  // result.
  std::optional<double> host_cpu;
  // The members of the sample text that the case is about, each exactly as
  // written; the other members are left to the golden text below.
  std::vector<std::string> members;
};

fakes::FakeHostStats HostAt(std::optional<double> cpu) {
  fakes::FakeHostStats host;
  host.cpu_busy = cpu;
  host.boot_time = kBoot;
  host.now = kNow;
  return host;
}

// Uses EXPECT because ASSERT_TRUE cannot stand in a function that returns a value. If serialising
// fails, the reason is reported here and the caller goes on to compare a text that will not match.
std::string SampleJson(RouterApi& api, HostStats& host) {
  std::string json, err;
  EXPECT_TRUE(MonitorPayloadJson(FormatMonitoringData(api, host), &json, &err)) << err;
  return json;
}

// A member is a key and its value, followed by the next member or the end.
bool HasMember(const std::string& json, const std::string& member) {
  // The closing character keeps a number from matching the start of a longer one: "process":1
  // would otherwise be found inside "process":120.
  return json.find(member + ",") != std::string::npos ||
         json.find(member + "}") != std::string::npos;
}

// Builds new fakes for each row, so no call log or counter carries over. The checks do not stop at
// a mismatch, so one run reports every wrong member of every row.
void RunCases(const std::vector<SampleCase>& cases) {
  for (const SampleCase& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FixtureRouter router(c.fixture);
    fakes::FakeHostStats host = HostAt(c.host_cpu);
    const std::string json = SampleJson(router, host);
    for (const std::string& member : c.members) {
      EXPECT_TRUE(HasMember(json, member)) << member << "\n in " << json;
    }
  }
}

// With no router answer, memory falls back to 3 GiB = 3221225472 bytes and used to 20% of it,
// 644245094.4 cut to 644245094, which the message shows as 0.6GB. The loads come from the local
// CPU figure: 25 / 100 = 0.25, then 0.8 and 0.6 times that, 0.2 and 0.15. Disk has no such default
// and stays 0, while process becomes 1.
TEST(FormatMonitoringDataTest, GoldenTextOfAnUnreachableRouter) {
  fakes::FixtureRouter router("{}");
  fakes::FakeHostStats host = HostAt(25.0);
  EXPECT_EQ(SampleJson(router, host),
            R"({"cpu":{"usage":25},"ram":{"total":3221225472,"used":644245094},)"
            R"("swap":{"total":0,"used":0},"load":{"load1":0.25,"load5":0.2,"load15":0.15},)"
            R"("disk":{"total":0,"used":0},"network":{"up":0,"down":0,"totalUp":0,"totalDown":0},)"
            R"("connections":{"tcp":0,"udp":0},"uptime":10000,"process":1,)"
            R"("message":"Orvel Monitor - CPU: 25.0%, RAM: 0.6GB, Conn: 0"})");
}

// Without a router or a local figure the CPU usage is 0 and the loads derived from it are 0 too;
// the sample is still produced.
TEST(FormatMonitoringDataTest, RouterUnreachable) {
  RunCases({
      {"no local CPU figure either",
       "{}",
       std::nullopt,
       {R"("cpu":{"usage":0})", R"("load":{"load1":0,"load5":0,"load15":0})",
        R"("message":"Orvel Monitor - CPU: 0.0%, RAM: 0.6GB, Conn: 0")"}},
  });
}

// The router's CPU array wins over the local figure when it has elements. Numbers and strings with
// or without a percent sign are read alike, so (10 + 20 + 30) / 3 = 20. An unreadable element adds
// 0 but still counts in the divisor: [true, null, "x", 60] gives 60 / 4 = 15. An empty array or a
// plain string leaves the choice to the host.
TEST(FormatMonitoringDataTest, CpuFigureAndLoads) {
  // Loads are synthesised only if all three read as zero, whether written 0, "0" or -0.0. One
  // non-zero value keeps the whole set, so "0.5" and 0 with load15 missing give 0.5, 0 and 0.
  // Synthesised loads are rounded to two places: 37.4 gives 0.374, 0.2992 and 0.2244, written
  // 0.37, 0.3 and 0.22. Usage and message are rounded separately, so 12.25 stays whole in the one
  // and becomes 12.2 in the other.
  RunCases({
      {"mean of the router's CPU array, every kind of element",
       R"({"sysstat":{"Data":{"cpu":["10%","20",30]}}})",
       99.0,
       {R"("cpu":{"usage":20})", R"("load":{"load1":0.2,"load5":0.16,"load15":0.12})",
        R"("message":"Orvel Monitor - CPU: 20.0%, RAM: 0.6GB, Conn: 0")"}},
      {"unreadable elements count as 0",
       R"({"sysstat":{"Data":{"cpu":[true,null,"x",60]}}})",
       99.0,
       {R"("cpu":{"usage":15})", R"("load":{"load1":0.15,"load5":0.12,"load15":0.09})",
        R"("message":"Orvel Monitor - CPU: 15.0%, RAM: 0.6GB, Conn: 0")"}},
      {"empty CPU array: local figure, loads synthesised",
       R"({"sysstat":{"Data":{"cpu":[],"load":{"load1":0,"load5":"0","load15":-0.0}}}})",
       37.4,
       {R"("cpu":{"usage":37.4})", R"("load":{"load1":0.37,"load5":0.3,"load15":0.22})",
        R"("message":"Orvel Monitor - CPU: 37.4%, RAM: 0.6GB, Conn: 0")"}},
      {"CPU not an array: local figure",
       R"({"sysstat":{"Data":{"cpu":"50"}}})",
       100.0,
       {R"("cpu":{"usage":100})", R"("load":{"load1":1,"load5":0.8,"load15":0.6})",
        R"("message":"Orvel Monitor - CPU: 100.0%, RAM: 0.6GB, Conn: 0")"}},
      {"one load figure set: all three as read",
       R"({"sysstat":{"Data":{"cpu":[50],"load":{"load1":"0.5","load5":0}}}})",
       std::nullopt,
       {R"("cpu":{"usage":50})", R"("load":{"load1":0.5,"load5":0,"load15":0})",
        R"("message":"Orvel Monitor - CPU: 50.0%, RAM: 0.6GB, Conn: 0")"}},
      {"loads as read",
       R"({"sysstat":{"Data":{"cpu":[50],"load":{"load1":1.25,"load5":"0.75","load15":3e-7}}}})",
       std::nullopt,
       {R"("cpu":{"usage":50})", R"("load":{"load1":1.25,"load5":0.75,"load15":3e-7})",
        R"("message":"Orvel Monitor - CPU: 50.0%, RAM: 0.6GB, Conn: 0")"}},
      {"0.125: usage rounds the half away from zero, %.1f to even",
       R"({"sysstat":{"Data":{"cpu":["0.125"]}}})",
       std::nullopt,
       {R"("cpu":{"usage":0.13})", R"("load":{"load1":0,"load5":0,"load15":0})",
        R"("message":"Orvel Monitor - CPU: 0.1%, RAM: 0.6GB, Conn: 0")"}},
      {"12.25: usage kept, message ties to the even digit",
       R"({"sysstat":{"Data":{"cpu":[12.25]}}})",
       std::nullopt,
       {R"("cpu":{"usage":12.25})", R"("load":{"load1":0.12,"load5":0.1,"load15":0.07})",
        R"("message":"Orvel Monitor - CPU: 12.2%, RAM: 0.6GB, Conn: 0")"}},
  });
}

// The two sources use different units. The system status counts KiB, so 8388608 * 1024 =
// 8589934592 bytes; the hardware description counts MiB, so 8192 * 1048576 gives the same total. A
// used value with a percent sign is a share of the total: 45% is 3865470566.4, cut to a whole
// byte.
TEST(FormatMonitoringDataTest, Memory) {
  // A missing total and a total of 0 take different paths. Missing asks the hardware description;
  // 0 counts as an answer, so the last row ends at the 3 GiB default although "8192" is on offer
  // there.
  RunCases({
      {"total from the system status, used as a percentage",
       R"({"sysstat":{"Data":{"cpu":[1],"memory":{"total":8388608,"used":"45%"}}}})",
       std::nullopt,
       {R"("ram":{"total":8589934592,"used":3865470566})",
        R"("message":"Orvel Monitor - CPU: 1.0%, RAM: 3.6GB, Conn: 0")"}},
      {"total from the hardware description, used missing: 20%",
       R"({"sysstat":{"Data":{"cpu":[1],"memory":{"free":1}}},
           "hardwareinfo":{"Data":{"hardwareinfo":{"memory":"8192"}}}})",
       std::nullopt,
       {R"("ram":{"total":8589934592,"used":1717986918})",
        R"("message":"Orvel Monitor - CPU: 1.0%, RAM: 1.6GB, Conn: 0")"}},
      {"total 0 falls back to 3 GiB, used 0 to 20%",
       R"({"sysstat":{"Data":{"cpu":[1],"memory":{"total":0,"used":0}}},
           "hardwareinfo":{"Data":{"hardwareinfo":{"memory":"8192"}}}})",
       std::nullopt,
       {R"("ram":{"total":3221225472,"used":644245094})",
        R"("message":"Orvel Monitor - CPU: 1.0%, RAM: 0.6GB, Conn: 0")"}},
  });
}

// Rates are divided by 3 and cut toward zero: 1000 gives 333, 2 gives 0 and -1000 gives -333. A
// missing total takes the undivided rate, hence totalUp 1000, but a total present as null counts
// as 0. The connection count is reported as tcp, with udp 0.
TEST(FormatMonitoringDataTest, NetworkConnectionsUptimeAndProcess) {
  // Uptime is sought in the system status, then the homepage, then the host, and 0 or a missing
  // value moves on to the next. A numeric -5 ends the search and becomes 1, while the string "-5"
  // reads as 5. For process, the first temperature is cut toward zero, so 45.9 gives 45 and -3.7
  // gives -3. An empty temperature list with 120 connections gives 120.
  RunCases({
      {"WAN rates divided by 3, totals from the rates",
       R"({"sysstat":{"Data":{"cpu":[1],"uptime":"-5","stream":{"connect_num":"120"},
               "cputemp":[]}},
           "monitor_iface":{"Data":{"iface_stream":[
               {"interface":"wan1","upload":1000,"download":"2"}]}}})",
       std::nullopt,
       {R"("network":{"up":333,"down":0,"totalUp":1000,"totalDown":2})",
        R"("connections":{"tcp":120,"udp":0})", R"("uptime":5)", R"("process":120)",
        R"("message":"Orvel Monitor - CPU: 1.0%, RAM: 0.6GB, Conn: 120")"}},
      {"negative rate, totals as given, uptime from the homepage",
       R"({"sysstat":{"Data":{"cpu":[1],"uptime":0,"stream":{"connect_num":500},
               "cputemp":["0"]}},
           "homepage":{"Data":{"sysstat":{"uptime":3600}}},
           "monitor_iface":{"Data":{"iface_stream":[
               {"interface":"wan","upload":-1000,"download":7,"total_up":"5000",
                "total_down":null}]}}})",
       std::nullopt,
       {R"("network":{"up":-333,"down":2,"totalUp":5000,"totalDown":0})",
        R"("connections":{"tcp":500,"udp":0})", R"("uptime":3600)", R"("process":1)",
        R"("message":"Orvel Monitor - CPU: 1.0%, RAM: 0.6GB, Conn: 500")"}},
      {"negative uptime is final and becomes 1; process from the first temperature",
       R"({"sysstat":{"Data":{"cpu":[1],"uptime":-5,"cputemp":[45.9,50]}},
           "homepage":{"Data":{"sysstat":{"uptime":3600}}}})",
       std::nullopt,
       {R"("network":{"up":0,"down":0,"totalUp":0,"totalDown":0})",
        R"("connections":{"tcp":0,"udp":0})", R"("uptime":1)", R"("process":45)",
        R"("message":"Orvel Monitor - CPU: 1.0%, RAM: 0.6GB, Conn: 0")"}},
      {"homepage without an uptime: local uptime; negative temperature stays",
       R"({"sysstat":{"Data":{"cpu":[1],"cputemp":[-3.7]}},
           "homepage":{"Data":{"sysstat":{"up":3600}}}})",
       std::nullopt,
       {R"("network":{"up":0,"down":0,"totalUp":0,"totalDown":0})",
        R"("connections":{"tcp":0,"udp":0})", R"("uptime":10000)", R"("process":-3)",
        R"("message":"Orvel Monitor - CPU: 1.0%, RAM: 0.6GB, Conn: 0")"}},
      {"homepage sysstat not an object, stream not an object",
       R"({"sysstat":{"Data":{"cpu":[1],"stream":[{"connect_num":9}],"cputemp":"45"}},
           "homepage":{"Data":{"sysstat":"uptime 3600"}}})",
       std::nullopt,
       {R"("network":{"up":0,"down":0,"totalUp":0,"totalDown":0})",
        R"("connections":{"tcp":0,"udp":0})", R"("uptime":10000)", R"("process":1)",
        R"("message":"Orvel Monitor - CPU: 1.0%, RAM: 0.6GB, Conn: 0")"}},
  });
}

// Used falls back to 20% only when it is 0 and the total is positive: 2000 gives 400, but -5
// leaves it at 0. The hdd text is consulted only for a total of 0 and must hold its size in
// parentheses: 931.5 * 1073741824 = 1000190509056. A size written as the string "2000" does not
// count as a total, whereas mt_used is read from a number or from text such as "150 MB".
TEST(FormatMonitoringDataTest, Disk) {
  // Fixtures with a parenthesis right before a quote need the R"j( delimiter, because that pair of
  // characters would end a plain R"( literal early.
  RunCases({
      {"disk_mgmt total, used 0: 20%",
       R"j({"sysstat":{"Data":{"cpu":[1]}},
           "disk_mgmt":{"Data":{"data":[{"size":2000,"partition":[]}]}},
           "hardwareinfo":{"Data":{"hardwareinfo":{"hdd":"X (931.5GB)"}}}})j",
       std::nullopt,
       {R"("disk":{"total":2000,"used":400})"}},
      {"disk_mgmt total and used",
       R"({"sysstat":{"Data":{"cpu":[1]}},
           "disk_mgmt":{"Data":{"data":[{"size":2000,
               "partition":[{"mounted":{"mt_used":"150 MB"}}]}]}}})",
       std::nullopt,
       {R"("disk":{"total":2000,"used":150})"}},
      {"size from the hdd text, first parenthesised figure",
       R"j({"sysstat":{"Data":{"cpu":[1]}},
           "hardwareinfo":{"Data":{"hardwareinfo":{"hdd":"ST1000 (931.5GB) (465.8GB)"}}}})j",
       std::nullopt,
       {R"("disk":{"total":1000190509056,"used":200038101811})"}},
      {"GB without parentheses: no size",
       R"({"sysstat":{"Data":{"cpu":[1]}},
           "hardwareinfo":{"Data":{"hardwareinfo":{"hdd":"ST1000 931.5GB"}}}})",
       std::nullopt,
       {R"("disk":{"total":0,"used":0})"}},
      {"used without a total stays; hardware call fails",
       R"({"sysstat":{"Data":{"cpu":[1]}},
           "disk_mgmt":{"Data":{"data":[{"size":"2000",
               "partition":[{"mounted":{"mt_used":7}}]}]}}})",
       std::nullopt,
       {R"("disk":{"total":0,"used":7})"}},
      {"negative total: no hardware look-up, no 20%",
       R"j({"sysstat":{"Data":{"cpu":[1]}},
           "disk_mgmt":{"Data":{"data":[{"size":-5}]}},
           "hardwareinfo":{"Data":{"hardwareinfo":{"hdd":"X (1GB)"}}}})j",
       std::nullopt,
       {R"("disk":{"total":-5,"used":0})"}},
  });
}
// The hardware description is asked for up to twice, once for a missing memory total and once for
// a missing disk total. That makes six calls with no answers, five when memory has a total of 0,
// and four when both totals are given. The second row nests its figures in an inner sysstat
// object, so it also shows that this shape is read.
TEST(FormatMonitoringDataTest, RouterCallsInOrderPerSample) {
  const struct {
    const char* name;
    const char* fixture;
    // The expected log in order, each entry holding the call, its action and any parameters as
    // exact text.
    std::vector<std::string> calls;
    // Local CPU measurements for one sample: 0 when the router's array is usable, otherwise 1.
    int cpu_measurements;
  } cases[] = {
      {"unreachable: six calls",
       "{}",
       {R"(sysstat show {"TYPE":"verinfo,cpu,memory,stream,cputemp"})",
        R"(homepage show {"TYPE":"sysstat,ac_status"})", "hardwareinfo show",
        R"(monitor_iface show {"TYPE":"iface_check,iface_stream"})",
        R"(disk_mgmt show {"TYPE":"data"})", "hardwareinfo show"},
       1},
      {"memory and disk totals from their calls: four",
       R"({"sysstat":{"Data":{"sysstat":{"cpu":[5],"memory":{"total":1}}}},
           "disk_mgmt":{"Data":{"data":[{"size":1}]}}})",
       {R"(sysstat show {"TYPE":"verinfo,cpu,memory,stream,cputemp"})",
        R"(homepage show {"TYPE":"sysstat,ac_status"})",
        R"(monitor_iface show {"TYPE":"iface_check,iface_stream"})",
        R"(disk_mgmt show {"TYPE":"data"})"},
       0},
      {"memory total given as 0 still saves the hardware call",
       R"({"sysstat":{"Data":{"memory":{"total":0}}}})",
       {R"(sysstat show {"TYPE":"verinfo,cpu,memory,stream,cputemp"})",
        R"(homepage show {"TYPE":"sysstat,ac_status"})",
        R"(monitor_iface show {"TYPE":"iface_check,iface_stream"})",
        R"(disk_mgmt show {"TYPE":"data"})", "hardwareinfo show"},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FixtureRouter router(c.fixture);
    // Default figures suffice, as only the calls and counters are compared and the payload is
    // dropped.
    fakes::FakeHostStats host;
    FormatMonitoringData(router, host);
    EXPECT_EQ(router.CallLog(), c.calls);
    EXPECT_EQ(host.cpu_measurements, c.cpu_measurements);
    // Nothing is cached: the next sample asks again.
    router.ClearCalls();
    FormatMonitoringData(router, host);
    EXPECT_EQ(router.CallLog(), c.calls);
    // Doubled because the host's counter runs on, while the router's log was cleared between the
    // samples.
    EXPECT_EQ(host.cpu_measurements, 2 * c.cpu_measurements);
  }
}

TEST(FormatMonitoringDataTest, LocalFiguresOnlyWhenNeeded) {
  fakes::FixtureRouter router(R"({"sysstat":{"Data":{"cpu":[5],"uptime":60}}})");
  fakes::FakeHostStats host;
  host.now = kNow;
  host.boot_time = kBoot;
  const MonitorPayload p = FormatMonitoringData(router, host);
  EXPECT_EQ(p.Uptime, 60);
  EXPECT_EQ(host.cpu_measurements, 0);

  // The same host serves this second sample, so the counts of 1 below also prove that the first
  // sample looked up no boot time.
  fakes::FixtureRouter unreachable;
  host.boot_time = 0;  // unknown boot time: uptime is the Unix time itself
  EXPECT_EQ(FormatMonitoringData(unreachable, host).Uptime, kNow);
  EXPECT_EQ(host.cpu_measurements, 1);
  EXPECT_EQ(host.boot_time_lookups, 1);
}

TEST(MonitorPayloadJsonTest, NonFiniteCpuFigureGivesNoText) {
  // Each element is the largest finite double, so their sum overflows to infinity before it is
  // divided by 2.
  fakes::FixtureRouter router(
      R"({"sysstat":{"Data":{"cpu":[1.7976931348623157e308,1.7976931348623157e308]}}})");
  fakes::FakeHostStats host;
  const MonitorPayload p = FormatMonitoringData(router, host);
  EXPECT_EQ(p.Cpu.Usage, std::numeric_limits<double>::infinity());
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(p.Message.rfind("Orvel Monitor - CPU: inf%, RAM: 0.6GB, Conn: 0", 0), 0u);
  // Filled beforehand to show that a failure empties the output instead of leaving old text in it.
  std::string json = "previous text";
  std::string err;
  EXPECT_FALSE(MonitorPayloadJson(p, &json, &err));
  EXPECT_EQ(json, "");
  EXPECT_EQ(err, "json: unsupported value: +Inf");
}

// The serialiser neither rounds nor clamps: negative zero keeps its sign, 1e21 is written with an
// exponent, and both ends of the 64-bit range come out in full. Distinct values from 1 to 8 make
// swapped fields visible.
TEST(MonitorPayloadJsonTest, FieldsWrittenAsGiven) {
  MonitorPayload p;
  p.Cpu.Usage = -0.0;
  p.Ram = {-1, 9223372036854775807};
  p.Swap = {0, 0};
  p.Load = {1e21, 1e-7, 0.3};
  // The smallest 64-bit value is computed because its digits without the sign do not fit a signed
  // 64-bit literal.
  p.Disk = {-9223372036854775807 - 1, 1};
  p.Network = {1, 2, 3, 4};
  p.Connections = {5, 6};
  p.Uptime = 7;
  p.Process = -8;
  p.Message = "m";
  std::string json, err;
  ASSERT_TRUE(MonitorPayloadJson(p, &json, &err));
  EXPECT_EQ(json, R"({"cpu":{"usage":-0},"ram":{"total":-1,"used":9223372036854775807},)"
                  R"("swap":{"total":0,"used":0},"load":{"load1":1e+21,"load5":1e-7,"load15":0.3},)"
                  R"("disk":{"total":-9223372036854775808,"used":1},)"
                  R"("network":{"up":1,"down":2,"totalUp":3,"totalDown":4},)"
                  R"("connections":{"tcp":5,"udp":6},"uptime":7,"process":-8,"message":"m"})");
}

}  // namespace
}  // namespace orvel
