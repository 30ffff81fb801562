// The listening socket behind the raw test servers: non-blocking, on
// 127.0.0.1 unless a test names another IPv4 address of its own (one inside a
// network namespace that the test made).
#pragma once

#include <cstdint>
#include <string>

#include "net/tcp_socket.h"

namespace orvel::fakes {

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

}  // namespace orvel::fakes
