// How code that reads environment variables is handed them: std::getenv in
// the programs, a set of the test's own in tests (fakes::FakeEnv), so that
// no test touches the process's environment for them.
#pragma once

#include <functional>

namespace orvel {

// Looks a variable up: nullptr when unset.
using EnvLookup = std::function<const char*(const char* name)>;

}  // namespace orvel
