// TCP plumbing shared by the WebSocket client and the test servers: an
// outgoing connect bounded by a deadline, and the socket options that find a
// silent peer. Free functions are safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/descriptor.h"

namespace orvel {

struct SocketAddress;  // net/name_lookup.h

// Keep-alive probes of an idle connection: the first after 15 s of silence,
// then every 15 s, 9 of them. Alone they find a dead peer after about
// 150 s; with an unacknowledged limit (SetUnacknowledgedLimit) the first
// probe older than it ends the connection.
inline constexpr std::chrono::seconds kKeepAliveIdle{15};
inline constexpr std::chrono::seconds kKeepAliveInterval{15};
inline constexpr int kKeepAliveProbes = 9;

// Connects to the first of `addresses` (of `host`, `port`, as NameLookups
// gives them) that answers, before `deadline`. The socket comes back
// non-blocking with TCP_NODELAY and keep-alive probes (15 s idle, 15 s apart,
// 9 probes). Errors read like "dial tcp 127.0.0.1:9: connect: connection
// refused".
bool ConnectTcp(const std::vector<SocketAddress>& addresses, const std::string& host, uint16_t port,
                SteadyTime deadline, UniqueFd* out, std::string* err);

// Resolves `host` (empty: the local machine) and connects to `port` as
// ConnectTcp does, all before `deadline`: the lookup runs on a thread of its
// own that is left behind when the deadline comes first (NameLookups). For
// one-off dials; repeated dials to one server share a NameLookups instead.
bool DialTcp(const std::string& host, uint16_t port, SteadyTime deadline, UniqueFd* out,
             std::string* err);

// How long data sent on the connected socket `fd` may stay unacknowledged (or
// unsent for want of the peer's window) before the kernel gives the
// connection up and every call on it fails with "connection timed out"
// (TCP_USER_TIMEOUT). Also ends keep-alive probing: an idle connection is
// given up at the first unanswered probe older than `limit`. Zero restores
// the kernel's own retransmission limit of about 15 minutes.
void SetUnacknowledgedLimit(int fd, std::chrono::milliseconds limit);

}  // namespace orvel
