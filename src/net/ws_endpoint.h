// Where a WebSocket client connects: a plain value that the URL code builds
// and the client dials, kept apart from both so that the URL code needs no
// socket or TLS headers.
#pragma once

#include <cstdint>
#include <string>

namespace orvel {

struct WsEndpoint {
  bool tls = false;            // wss
  std::string host;            // without port or IPv6 brackets; empty = the local machine
  uint16_t port = 0;           // already defaulted by the caller (80/443)
  std::string host_header;     // exactly what goes in Host:
  std::string request_target;  // path + "?" + query, no fragment

  bool operator==(const WsEndpoint&) const = default;
};

}  // namespace orvel
