// The listening socket behind the raw servers (the simulated monitoring
// server, the fakes): non-blocking, on 127.0.0.1 unless the caller names
// another IPv4 address (the simulator's --listen, or one inside a network
// namespace that a test made).
#pragma once

#include <cstdint>
#include <string>

#include "net/tcp_socket.h"

namespace orvel::sim {

// Room for this many connections that wait for an accept: the servers'.
inline constexpr int kListenBacklog = 16;

// Listens on 127.0.0.1:`port` (0: any free port) and reports the port bound.
// A positive `receive_buffer_bytes` sets SO_RCVBUF, which accepted sockets
// inherit, so that a peer that is not read fills up soon. `backlog` as
// listen() takes it: 0 queues one connection and leaves the SYNs after it
// unanswered. An invalid fd with a reason in *err on failure.
UniqueFd ListenOnLoopback(uint16_t port, int receive_buffer_bytes, int backlog,
                          uint16_t* bound_port, std::string* err);

// The same on the IPv4 address `address` ("10.1.2.3").
UniqueFd ListenOnAddress(const std::string& address, uint16_t port, int receive_buffer_bytes,
                         int backlog, uint16_t* bound_port, std::string* err);

// A socket bound to a free port of 127.0.0.1 that does not listen: a connect
// to it is refused for as long as the socket is open.
UniqueFd BindOnLoopback(uint16_t* bound_port, std::string* err);

}  // namespace orvel::sim
