/*
 * Reads Linux's /proc afresh on each call and keeps no state between calls. Descriptor and thread
 * counts come from counting directory entries, resident memory from one line of the status file,
 * and sockets from the columns of the IPv4 table.
 */
#include "fakes/proc_stats.h"

#include <dirent.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace orvel::fakes {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

std::optional<size_t> CountEntries(const std::string& path) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
  if (!dir) return std::nullopt;
  size_t n = 0;
  while (const dirent* e = ::readdir(dir.get())) {
    // Leaves out "." and ".."; the entries to count have numbers for names.
    if (e->d_name[0] != '.') ++n;
  }
  return n;
}

// "0100007F:1F90" -> 8080
uint16_t PortOf(const std::string& address) {
  const size_t colon = address.find(':');
  if (colon == std::string::npos) return 0;
  return static_cast<uint16_t>(std::stoul(address.substr(colon + 1), nullptr, 16));
}

}  // namespace

std::optional<size_t> OpenFdCount(pid_t pid) {
  return CountEntries("/proc/" + std::to_string(pid) + "/fd");
}

std::optional<size_t> ThreadCount(pid_t pid) {
  return CountEntries("/proc/" + std::to_string(pid) + "/task");
}

std::optional<size_t> ResidentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // strtoull skips the padding and stops at the unit: "VmRSS:    1234 kB" gives 1234.
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return std::nullopt;
}

std::vector<TcpSocketInfo> TcpSockets() {
  std::vector<TcpSocketInfo> out;
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
    TcpSocketInfo info;
    info.local_port = PortOf(local);
    info.remote_port = PortOf(remote);
    const unsigned long st = std::stoul(state, nullptr, 16);
    // The state is printed in hex: "01" is established and "02" is SYN sent, while a listener's
    // "0A" becomes kOther.
    info.state = st == 1 ? TcpState::kEstablished : st == 2 ? TcpState::kSynSent : TcpState::kOther;
    // This column is the send queue, a colon and the receive queue, in hex: "00000010:00000000"
    // gives 16.
    info.send_queue = std::stoull(queues.substr(0, queues.find(':')), nullptr, 16);
    out.push_back(info);
  }
  return out;
}

}  // namespace orvel::fakes
