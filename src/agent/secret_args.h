// Hides the password and the token (and a password in the router's or the
// server's address) from the process's argument list once the
// options are parsed, so that ps and /proc/PID/cmdline no longer show them to
// other users of the machine. Main thread, before other threads start.
#pragma once

#include <vector>

#include "agent/options.h"

namespace orvel {

// Overwrites, in place, each value the parser took for a secret option (the
// spans of ParseDetails) with 'x'. Spans outside argv are skipped.
void ScrubSecretArguments(const std::vector<SecretValueSpan>& values, int argc, char** argv);

}  // namespace orvel
