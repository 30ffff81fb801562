// Why an exchange with a peer (the router, the server) failed, in the terms
// an admin acts on: the status line for systemd, the check's advice. The
// error text beside it says the rest. A plain value.
#pragma once

#include <string>

namespace orvel {

enum class PeerFailureKind {
  kNone,
  // No connection: refused, no route, no such name, or no answer to the
  // connect within its bound.
  kUnreachable,
  // Connected, but the peer's answer did not come in time, or the
  // connection broke.
  kNoAnswer,
  // The peer's certificate was refused: its chain, its name or its pin.
  kCertificate,
  // The peer answered with an HTTP status that the exchange does not take.
  kStatus,
  // The peer's answer was not what the protocol asks for (TLS, HTTP,
  // WebSocket).
  kProtocol,
};

struct PeerFailure {
  PeerFailureKind kind = PeerFailureKind::kNone;
  long http_status = 0;       // kStatus
  std::string presented_pin;  // kCertificate: the presented key's pin, when known
  // kCertificate: refused as not yet valid or expired, which a wrong clock
  // makes of every certificate.
  bool certificate_dates = false;
  // kNoAnswer: the peer closed the connection before any answer, as a TLS
  // server does to plain HTTP.
  bool empty_reply = false;
};

}  // namespace orvel
