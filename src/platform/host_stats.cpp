#include "platform/host_stats.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

namespace orvel {
namespace {

// The first line of `path` that begins with `key` and a space, without the key.
std::optional<std::string> FindLine(const std::string& path, const std::string& key) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 &&
        line[key.size()] == ' ') {
      return line.substr(key.size());
    }
  }
  return std::nullopt;
}

}  // namespace

LinuxHostStats::LinuxHostStats(std::string proc_stat_path)
    : path_(std::move(proc_stat_path)), baseline_(ReadCpuTimes()) {}

std::optional<LinuxHostStats::CpuTimes> LinuxHostStats::ReadCpuTimes() const {
  const std::optional<std::string> line = FindLine(path_, "cpu");
  if (!line) return std::nullopt;
  std::istringstream fields(*line);
  std::vector<uint64_t> ticks;
  uint64_t t;
  while (fields >> t) ticks.push_back(t);
  // user nice system idle iowait irq softirq steal; guest and guest_nice
  // follow but are already counted in user and nice.
  if (ticks.size() < 4) return std::nullopt;
  if (ticks.size() > 8) ticks.resize(8);
  CpuTimes times;
  for (uint64_t v : ticks) times.total += v;
  times.idle = ticks[3] + (ticks.size() > 4 ? ticks[4] : 0);
  return times;
}

std::optional<double> LinuxHostStats::CpuBusyPercent() {
  const std::optional<CpuTimes> now = ReadCpuTimes();
  const std::optional<CpuTimes> before = std::exchange(baseline_, now);
  if (!now || !before || now->total <= before->total) return std::nullopt;
  const double total = static_cast<double>(now->total - before->total);
  // Counters of a CPU going offline can step back; keep the share in range.
  const double idle =
      now->idle >= before->idle ? static_cast<double>(now->idle - before->idle) : 0.0;
  if (idle >= total) return 0.0;
  return (total - idle) / total * 100.0;
}

int64_t LinuxHostStats::BootTimeUnix() {
  const std::optional<std::string> line = FindLine(path_, "btime");
  if (!line) return 0;
  std::istringstream in(*line);
  int64_t btime = 0;
  return (in >> btime) ? btime : 0;
}

int64_t LinuxHostStats::NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace orvel
