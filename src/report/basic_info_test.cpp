/*
 * Runs the path from canned router answers to the finished record or its JSON, and pins the
 * defaults for answers that are missing or of the wrong type. Apart from the unreachable router
 * and the constants, the tests start from one rich set of answers and replace just the part under
 * test, so the other fields stay filled. Some tests also compare the log of router calls, since a
 * change in their order or number would otherwise go unnoticed.
 */
#include "report/basic_info.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "fakes/fixture_router.h"

namespace orvel {
namespace {

using ::testing::ElementsAre;

// The three calls every description makes, in order.
constexpr char kHardwareCall[] = "hardwareinfo show";
constexpr char kStatusCall[] = R"(sysstat show {"TYPE":"verinfo,cpu,memory,stream,cputemp"})";
constexpr char kInterfaceCall[] = R"(monitor_iface show {"TYPE":"iface_check"})";

// A key is the function of a router call, followed by "|" and the TYPE when the call carries one.
// The two memory figures differ on purpose: 8192 in the hardware answer is 8589934592 bytes, the
// total in the system status is not, so the result shows which one was used.
constexpr char kRichFixture[] = R"j({
  "hardwareinfo": {"Data": {"hardwareinfo": {
      "cpumodel": "Intel(R) Celeron(R) J4125 <quad> & \"fast\"",
      "cpucores": "4", "memory": 8192, "hdd": "ST1000DM003 (931.5GB)"}}},
  "sysstat|verinfo,cpu,memory,stream,cputemp": {"Data": {"sysstat": {
      "verinfo": {"verstring": "3.7.21 x64 Build202401"},
      "memory": {"total": 8045480, "used": 30}}}},
  "monitor_iface|iface_check": {"Data": {"iface_check": [
      {"ip_addr": "192.168.1.1"}, {"ip_addr": "203.0.113.7"}]}}
})j";

TEST(FormatBasicInfoTest, RichRouter) {
  fakes::FixtureRouter router(kRichFixture);
  EXPECT_EQ(BasicInfoJson(FormatBasicInfo(router)),
            R"({"arch":"x86_64","cpu_cores":4,)"
            R"("cpu_name":"Intel(R) Celeron(R) J4125 \u003cquad\u003e \u0026 \"fast\"",)"
            R"("disk_total":1000190509056,"gpu_name":"None","ipv4":"203.0.113.7","ipv6":"",)"
            R"j("mem_total":8238571520,"os":"Orvel (3.7.21 x64 Build202401)",)j"
            R"("kernel_version":"Linux","swap_total":0,"version":"1.1.40",)"
            R"("virtualization":"None"})");
  // The memory total came from the system status: no second hardware call.
  EXPECT_THAT(router.CallLog(), ElementsAre(kHardwareCall, kStatusCall, kInterfaceCall));
}

TEST(FormatBasicInfoTest, RouterUnreachable) {
  // With no fixture no call gets an answer, yet each attempt is still logged.
  fakes::FixtureRouter router;
  EXPECT_EQ(BasicInfoJson(FormatBasicInfo(router)),
            R"({"arch":"x86_64","cpu_cores":1,"cpu_name":"Unknown","disk_total":0,)"
            R"("gpu_name":"None","ipv4":"127.0.0.1","ipv6":"","mem_total":0,"os":"Orvel",)"
            R"("kernel_version":"Linux","swap_total":0,"version":"1.1.40",)"
            R"("virtualization":"None"})");
  // Without a system status no memory look-up is made.
  EXPECT_THAT(router.CallLog(), ElementsAre(kHardwareCall, kStatusCall, kInterfaceCall));
}

TEST(FormatBasicInfoTest, MemoryFromASecondHardwareCall) {
  fakes::FixtureRouter router(kRichFixture);
  // This answer has its members directly under "Data", without the inner "sysstat" object of the
  // rich fixture; both shapes are read. Its memory part has no total, which forces the second
  // hardware call.
  router.Set("sysstat", R"({"Data":{"verinfo":{"verstring":"1.2.3"},"memory":{"used":1}}})");
  // The key with the TYPE has to go, so that the call is answered from the bare "sysstat" key set
  // above.
  router.Remove("sysstat|verinfo,cpu,memory,stream,cputemp");
  const BasicInfoPayload info = FormatBasicInfo(router);
  // The hardware figure counts units of 2^20 bytes, whereas the system status counts units of
  // 1024.
  EXPECT_EQ(info.MemTotal, 8192ull * 1048576);
  EXPECT_EQ(info.Os, "Orvel (1.2.3)");
  EXPECT_THAT(router.CallLog(),
              ElementsAre(kHardwareCall, kStatusCall, kInterfaceCall, kHardwareCall));
}

// Builds from the rich fixture with one hardware description in place.
BasicInfoPayload WithHardware(const std::string& hardware) {
  // The system status stays that of the rich fixture, so the memory total never depends on the
  // hardware text given here. That text is spliced in as it stands and must be a whole JSON value.
  fakes::FixtureRouter router(kRichFixture);
  router.Set("hardwareinfo", R"({"Data":{"hardwareinfo":)" + hardware + "}}");
  return FormatBasicInfo(router);
}

TEST(FormatBasicInfoTest, CoreCount) {
  // Numeric text counts like a number and a fraction is cut off, so 4.9 gives 4. What cannot be
  // read as a number ends as zero and so as one core.
  const struct {
    const char* hardware;
    uint64_t cores;
  } cases[] = {
      {R"({"cpucores":"4"})", 4},
      {R"({"cpucores":4.9})", 4},
      {R"({"cpucores":0})", 1},
      {R"({"cpucores":"none"})", 1},
      {R"({"cpucores":null})", 1},
      {R"({})", 1},
      {R"({"cpucores":-2})", 18446744073709551614ull},
  };
  for (const auto& c : cases) {
    const BasicInfoPayload info = WithHardware(c.hardware);
    EXPECT_EQ(info.CpuCores, c.cores) << c.hardware;
  }
  // All twenty digits must survive the writer. Going through a double would round this value to
  // 2^64.
  EXPECT_THAT(BasicInfoJson(WithHardware(R"({"cpucores":-2})")),
              ::testing::HasSubstr(R"("cpu_cores":18446744073709551614,)"));
}

TEST(FormatBasicInfoTest, ProcessorName) {
  const struct {
    const char* hardware;
    const char* name;
  } cases[] = {
      {R"({"cpumodel":"ARMv8"})", "ARMv8"}, {R"({})", "Unknown"},
      {R"({"cpumodel":""})", "Unknown"},    {R"({"cpumodel":42})", "Unknown"},
      {R"({"cpumodel":null})", "Unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(WithHardware(c.hardware).CpuName, c.name) << c.hardware;
}

TEST(FormatBasicInfoTest, DiskSizeFromTheHddText) {
  // A size is "(", digits, an optional point with or without more digits, then "GB)" with nothing
  // between. The first place where all of this fits wins: in "(12(3GB)" the attempt at the first
  // parenthesis fails and the one at the second gives 3 * 2^30. For 465.8 the product is
  // 500148941619.2, and the fraction is dropped.
  const struct {
    const char* hardware;
    uint64_t bytes;
  } cases[] = {
      {R"j({"hdd":"ST1000 (931.5GB)"})j", 1000190509056ull},
      {R"j({"hdd":"Disk (465.8GB)"})j", 500148941619ull},
      {R"j({"hdd":"A (1GB) B (2GB)"})j", 1073741824ull},
      {R"j({"hdd":"(x) ((2.GB) (3GB)"})j", 2147483648ull},
      {R"j({"hdd":"(12(3GB)"})j", 3221225472ull},
      {R"j({"hdd":"Disk 465.8GB"})j", 0},
      {"{\"hdd\":\"(\u0663GB)\"}", 0},  // ARABIC-INDIC DIGIT THREE is no digit here
      {R"j({"hdd":"Disk (465.8 GB)"})j", 0},
      {R"j({"hdd":"Disk (.5GB)"})j", 0},
      {R"j({"hdd":"Disk (465.8TB)"})j", 0},
      {R"j({"hdd":"Disk (465.8gb)"})j", 0},
      {R"({"hdd":465.8})", 0},
      {R"({})", 0},
      // From 2^63 to below 2^64 the size converts as unsigned.
      {R"j({"hdd":"(10000000000GB)"})j", 10737418240000000000ull},
      // 2^64 bytes or more has no unsigned form.
      {R"j({"hdd":"(17179869184GB)"})j", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(WithHardware(c.hardware).DiskTotal, c.bytes) << c.hardware;
  // A figure beyond the double range is no size either.
  EXPECT_EQ(WithHardware(R"({"hdd":"()" + std::string(400, '9') + R"j(GB)"})j").DiskTotal, 0u);
}

TEST(FormatBasicInfoTest, OperatingSystemText) {
  // The version counts only when it is a non-empty string; otherwise the name stands alone,
  // without empty parentheses.
  const struct {
    const char* sysstat_data;
    const char* os;
  } cases[] = {
      {R"({"verinfo":{"verstring":"1.2.3"}})", "Orvel (1.2.3)"},
      {R"({"sysstat":{"verinfo":{"verstring":"<b>&"}}})", "Orvel (<b>&)"},
      {R"({"verinfo":{"verstring":""}})", "Orvel"},
      {R"({"verinfo":{}})", "Orvel"},
      {R"({"verinfo":{"verstring":123}})", "Orvel"},
      {R"({"verinfo":"1.2.3"})", "Orvel"},
      {R"({})", "Orvel"},
  };
  for (const auto& c : cases) {
    // A new router for each case, so that no answer carries over from the one before.
    fakes::FixtureRouter router(kRichFixture);
    router.Set("sysstat|verinfo,cpu,memory,stream,cputemp",
               std::string(R"({"Data":)") + c.sysstat_data + "}");
    EXPECT_EQ(FormatBasicInfo(router).Os, c.os) << c.sysstat_data;
  }
  fakes::FixtureRouter router(kRichFixture);
  router.Set("sysstat|verinfo,cpu,memory,stream,cputemp",
             R"({"Data":{"verinfo":{"verstring":"<b>&"}}})");
  // The record keeps the raw "<b>&"; the escapes appear only when the JSON is written.
  EXPECT_THAT(BasicInfoJson(FormatBasicInfo(router)),
              ::testing::HasSubstr(R"j("os":"Orvel (\u003cb\u003e\u0026)",)j"));
}

TEST(FormatBasicInfoTest, NegativeMemoryKeepsItsBitPattern) {
  fakes::FixtureRouter router(kRichFixture);
  router.Set("sysstat", R"({"Data":{"memory":{"total":-1}}})");
  router.Remove("sysstat|verinfo,cpu,memory,stream,cputemp");
  // The total of -1 is first multiplied by 1024 as a signed number, and the cast then wraps -1024.
  EXPECT_EQ(FormatBasicInfo(router).MemTotal, 18446744073709550592ull);  // 2^64 - 1024
}

TEST(BasicInfoConstantsTest, FixedFields) {
  const BasicInfoPayload& k = BasicInfoConstants();
  EXPECT_EQ(k.GpuName, "None");
  EXPECT_EQ(k.Ipv6, "");
  EXPECT_EQ(k.KernelVersion, "Linux");
  EXPECT_EQ(k.SwapTotal, 0u);
  EXPECT_EQ(k.Version, "1.1.40");
  EXPECT_EQ(k.Virtualization, "None");
}

}  // namespace
}  // namespace orvel
