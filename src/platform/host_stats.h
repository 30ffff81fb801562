// Statistics of the machine the agent runs on: CPU busy share, boot time and
// the wall clock. An interface so that tests can put fixed figures in its
// place. Not thread-safe: one caller (the reporting loop) at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orvel {

class HostStats {
 public:
  virtual ~HostStats() = default;

  // Busy share of all processors together, 0 to 100, since the previous
  // measurement (since construction for the first one); nothing when it
  // cannot be measured. Each call replaces the baseline.
  virtual std::optional<double> CpuBusyPercent() = 0;
  // Boot time in Unix seconds; 0 when unknown.
  virtual int64_t BootTimeUnix() = 0;
  // The wall clock in Unix seconds.
  virtual int64_t NowUnix() = 0;
};

// Reads /proc/stat (or a stand-in file given to the constructor).
class LinuxHostStats : public HostStats {
 public:
  // Takes the first CPU baseline.
  explicit LinuxHostStats(std::string proc_stat_path = "/proc/stat");

  std::optional<double> CpuBusyPercent() override;
  int64_t BootTimeUnix() override;
  int64_t NowUnix() override;

 private:
  struct CpuTimes {
    uint64_t total = 0;
    uint64_t idle = 0;  // idle plus iowait
  };
  std::optional<CpuTimes> ReadCpuTimes() const;

  const std::string path_;
  std::optional<CpuTimes> baseline_;
};

}  // namespace orvel
