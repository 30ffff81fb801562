// The clock of every deadline, wait and schedule in the agent: monotonic, so
// a wall clock set back or forward moves none of them. One spelling for it
// and its time points, here.
#pragma once

#include <chrono>

namespace orvel {

using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;

// No deadline at all.
inline constexpr SteadyTime kNoDeadline = SteadyTime::max();

}  // namespace orvel
