// What the latest exchange with the router came to, as the status line and
// the check tell an admin: answered, refused the login, or failed and why.
// A plain value.
#pragma once

#include <string>

#include "net/peer_failure.h"

namespace orvel {

enum class RouterHealth {
  kAnswering,
  kRefused,    // the login: a wrong user name or password
  kNoAnswer,   // nothing usable came back; `failure` says why when known
  kBadAnswer,  // an answer, but an error status or a result code that fails
};

struct RouterStatus {
  RouterHealth health = RouterHealth::kAnswering;
  PeerFailure failure;  // kNoAnswer, and the status of kBadAnswer
  std::string error;    // kNoAnswer: the exchange's error, as logged
};

// "router refused the password", "router unreachable", ...; empty while it
// answers.
std::string RouterCause(const RouterStatus& status);

}  // namespace orvel
