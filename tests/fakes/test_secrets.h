// A password and a token that stand out wherever they leak: the tests that
// check no secret reaches a log, an output, a command line or an environment
// search for exactly these.
#pragma once

namespace orvel::fakes {

inline constexpr char kTestPassword[] = "pw-Secret-1";
inline constexpr char kTestToken[] = "tok-Secret-2";

}  // namespace orvel::fakes
