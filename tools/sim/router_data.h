// The figures of the simulated Orvel router: what each status call answers at
// a given moment after the simulator started. Figures vary smoothly with time
// and traffic totals only grow. Everything is computed from the time alone,
// so any thread may ask at any moment.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvel::sim {

// The "Data" JSON text that the router answers to `func_name` with the
// parameter "TYPE" (when the call has one) `seconds` after the start; nullopt
// for a function it does not know, which is answered without "Data". Without
// `memory_total` the system status gives only the share of memory used, as
// some routers do, and the total has to come from "hardwareinfo".
std::optional<std::string> RouterData(std::string_view func_name,
                                      const std::optional<std::string>& type, double seconds,
                                      bool memory_total = true);

}  // namespace orvel::sim
