// What a failure to reach the monitoring server means to an admin, in the
// words of the status line and the check: "server refused the token (401)",
// "server certificate not trusted", ...
#pragma once

#include <string>

#include "net/peer_failure.h"

namespace orvel {

// Empty for PeerFailureKind::kNone.
std::string ServerCause(const PeerFailure& failure);

// Whether the server's answer refused the token: 401 or 403.
bool TokenRefused(const PeerFailure& failure);

}  // namespace orvel
