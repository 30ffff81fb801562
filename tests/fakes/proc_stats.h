// What /proc tells about a running process and the machine's TCP sockets, for
// tests that check a child for leaks or wait for it to reach a network state.
// Linux only; safe from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace orvel::fakes {

// Open descriptors and live threads of `pid`; nothing once it has ended.
std::optional<size_t> OpenFdCount(pid_t pid);
std::optional<size_t> ThreadCount(pid_t pid);
// Its resident memory in KiB (VmRSS).
std::optional<size_t> ResidentKiB(pid_t pid);

enum class TcpState { kEstablished = 1, kSynSent = 2, kOther = 0 };

struct TcpSocketInfo {
  uint16_t local_port = 0;
  uint16_t remote_port = 0;
  TcpState state = TcpState::kOther;
  uint64_t send_queue = 0;  // bytes not yet acknowledged by the peer
};

// The IPv4 TCP sockets of this network namespace (/proc/net/tcp).
std::vector<TcpSocketInfo> TcpSockets();

}  // namespace orvel::fakes
