// The waiting mode (ORVEL_KEEP_RUNNING=1, as the container image sets it):
// restarters that ignore exit statuses (Docker's and Kubernetes' restart
// policies) would turn a refused password into a login every few seconds and
// a missing secret into a start every few seconds. In this mode the agent
// does not end for them: it says why once, waits (and tries the login again
// on the refusal schedule), and the health command reports it. Under the
// packaged unit the variable is unset, and its exit statuses stand.
// The main thread only.
#pragma once

#include <chrono>

#include "agent/environment.h"
#include "agent/liveness.h"

namespace orvel {

// Whether ORVEL_KEEP_RUNNING is set to a true value as a boolean option
// takes it (1, t, true, ...).
bool KeepRunning(const EnvLookup& getenv);

// A start-up login that failed without a refusal is tried again after this
// long: the unit's RestartSec=.
inline constexpr std::chrono::seconds kLoginRetryWait{30};

// Sleeps until `until`, telling `liveness`'s deadline on the way often enough
// that a stopped process fails the health command within its grace.
void WaitUntil(const Liveness& liveness, SteadyTime until);

// Sleeps until a signal ends the process, the same way.
[[noreturn]] void WaitForever(const Liveness& liveness);

}  // namespace orvel
