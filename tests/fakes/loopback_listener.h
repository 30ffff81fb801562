// The listening socket behind the raw test servers: non-blocking, on
// 127.0.0.1 unless a test names another IPv4 address of its own (one inside a
// network namespace that the test made).
#pragma once

#include <cstdint>
#include <string>

#include "platform/tcp_socket.h"

namespace orvel::fakes {

// Listens on 127.0.0.1:`port` (0: any free port) and reports the port bound.
// A positive `receive_buffer_bytes` sets SO_RCVBUF, which accepted sockets
// inherit, so that a peer that is not read fills up soon. An invalid fd with
// a reason in *err on failure.
UniqueFd ListenOnLoopback(uint16_t port, int receive_buffer_bytes, uint16_t* bound_port,
                          std::string* err);

// The same on the IPv4 address `address` ("10.1.2.3").
UniqueFd ListenOnAddress(const std::string& address, uint16_t port, int receive_buffer_bytes,
                         uint16_t* bound_port, std::string* err);

}  // namespace orvel::fakes
