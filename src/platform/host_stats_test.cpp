#include "platform/host_stats.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace orvel {
namespace {

// A stand-in for /proc/stat that the test rewrites between measurements.
class ProcStatFile {
 public:
  ProcStatFile()
      : path_(::testing::TempDir() + "host_stats_test_" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name()) {}
  ~ProcStatFile() { std::remove(path_.c_str()); }

  void Write(const std::string& text) const { std::ofstream(path_, std::ios::trunc) << text; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string Stat(const std::string& cpu_line, const std::string& extra = "btime 1700000000\n") {
  return "cpu " + cpu_line + "\ncpu0 " + cpu_line + "\nintr 1 2 3\n" + extra;
}

TEST(LinuxHostStatsTest, BusyShareOverTheDeltaSinceTheBaseline) {
  ProcStatFile file;
  //          user nice system idle iowait irq softirq steal guest guest_nice
  file.Write(Stat("100 0 100 700 100 0 0 0 50 0"));
  LinuxHostStats stats(file.path());

  // +300 busy (user 200, system 50, irq 25, steal 25), +500 idle, +200 iowait.
  // The guest figures are part of user and do not count twice.
  file.Write(Stat("300 0 150 1200 300 25 0 25 999 7"));
  std::optional<double> busy = stats.CpuBusyPercent();
  ASSERT_TRUE(busy.has_value());
  EXPECT_DOUBLE_EQ(*busy, 30.0);

  // The baseline moved to the previous measurement.
  file.Write(Stat("400 0 150 1200 300 25 0 25 999 7"));
  busy = stats.CpuBusyPercent();
  ASSERT_TRUE(busy.has_value());
  EXPECT_DOUBLE_EQ(*busy, 100.0);
}

TEST(LinuxHostStatsTest, NoValueWithoutADelta) {
  ProcStatFile file;
  file.Write(Stat("100 0 100 700 100 0 0 0"));
  LinuxHostStats stats(file.path());
  EXPECT_EQ(stats.CpuBusyPercent(), std::nullopt);  // nothing elapsed
  file.Write(Stat("100 0 100 900 100 0 0 0"));
  EXPECT_EQ(stats.CpuBusyPercent(), 0.0);
}

TEST(LinuxHostStatsTest, UnreadableFileGivesNothing) {
  ProcStatFile file;  // not written yet
  LinuxHostStats stats(file.path());
  EXPECT_EQ(stats.BootTimeUnix(), 0);
  file.Write(Stat("100 0 100 700 100 0 0 0"));
  // No baseline from construction: the first reading only becomes one.
  EXPECT_EQ(stats.CpuBusyPercent(), std::nullopt);
  file.Write(Stat("150 0 100 750 100 0 0 0"));
  EXPECT_EQ(stats.CpuBusyPercent(), 50.0);
  file.Write("garbage\n");
  EXPECT_EQ(stats.CpuBusyPercent(), std::nullopt);
}

TEST(LinuxHostStatsTest, BootTimeFromBtime) {
  ProcStatFile file;
  file.Write(Stat("1 2 3 4"));
  EXPECT_EQ(LinuxHostStats(file.path()).BootTimeUnix(), 1700000000);
  file.Write(Stat("1 2 3 4", "btime x\n"));
  EXPECT_EQ(LinuxHostStats(file.path()).BootTimeUnix(), 0);
  file.Write(Stat("1 2 3 4", ""));
  EXPECT_EQ(LinuxHostStats(file.path()).BootTimeUnix(), 0);
}

TEST(LinuxHostStatsTest, RealMachine) {
  LinuxHostStats stats;
  const int64_t now = stats.NowUnix();
  const int64_t clock = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  EXPECT_LE(std::abs(now - clock), 2);
  const int64_t boot = stats.BootTimeUnix();
  EXPECT_GT(boot, 0);
  EXPECT_LE(boot, now);
  const std::optional<double> busy = stats.CpuBusyPercent();
  if (busy) {
    EXPECT_GE(*busy, 0.0);
    EXPECT_LE(*busy, 100.0);
  }
}

}  // namespace
}  // namespace orvel
