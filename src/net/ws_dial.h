// How a WebSocket client connects: the handshake's own headers, how far the
// server's certificate is trusted, the bound of each step of an attempt, and
// what the attempts to one server share (TLS sessions, name lookups). Plain
// values, kept apart from the protocol (websocket_protocol.h), which needs
// none of it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace orvel {

class NameLookups;
class TlsSessionCache;

// Each step of a connect attempt has its own bound, counted from its own
// start; zero or less: no limit.
struct WsDialBounds {
  // A lookup that answers later is left behind (NameLookups).
  std::chrono::milliseconds lookup{0};
  // Includes the kernel's SYN retransmissions.
  std::chrono::milliseconds connect{0};
  std::chrono::milliseconds tls{0};
  // Writing the request and reading the answer.
  std::chrono::milliseconds upgrade{0};
  // How long sent data may stay unacknowledged before the kernel gives the
  // connection up (SetUnacknowledgedLimit): during the TLS handshake and the
  // upgrade, and from then on. Zero: the kernel's default.
  std::chrono::milliseconds attempt_unacked{0};
  std::chrono::milliseconds open_unacked{0};

  // The longest a whole attempt may take.
  std::chrono::milliseconds Attempt() const { return lookup + connect + tls + upgrade; }
};

// How the client connects to a WsEndpoint.
struct WsDialOptions {
  std::string user_agent;
  std::optional<std::string> origin;  // no Origin header when absent
  bool insecure = false;              // skip all certificate verification
  std::string ca_file;                // PEM certificates trusted beside the system's
  WsDialBounds bounds;
  // Where wss connections resume the TLS session of the last one to the same
  // server; none when null.
  std::shared_ptr<TlsSessionCache> tls_sessions;
  // Where the host name is looked up, so that the lookups of one server's
  // attempts share one cap and late answers; when null, each attempt has a
  // NameLookups of its own.
  std::shared_ptr<NameLookups> lookups;
};

}  // namespace orvel
