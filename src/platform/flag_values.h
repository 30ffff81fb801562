// Readers and text forms for the typed values of command-line options:
// durations ("1m30s"), doubles, signed 64-bit integers and booleans. Each
// reader either stores the value and returns true, or leaves *out untouched,
// sets *reason to kParseError or kOutOfRange and returns false. Pure
// functions, callable from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvel {

inline constexpr std::string_view kParseError = "parse error";
inline constexpr std::string_view kOutOfRange = "value out of range";

// Optional sign, then one or more decimal numbers (1, 1.5, .5, 1.) each
// followed by a unit: ns, us, µs, μs, ms, s, m, h. "0" alone is zero. Fractions
// are exact and truncated to whole nanoseconds. Anything malformed, and any
// total beyond the int64 nanosecond range, is a parse error.
bool ParseDuration(std::string_view text, std::chrono::nanoseconds* out, std::string* reason);

// Decimal with optional fraction and exponent, or hexadecimal with a mandatory
// p exponent (0x1.8p1); "inf", "infinity" (signed or not) and "nan" in any
// letter case. A single "_" may stand between digits or after "0x". Too large
// is kOutOfRange; too small becomes zero.
bool ParseDouble(std::string_view text, double* out, std::string* reason);

// Optional sign, then decimal, 0x/0X hex, 0o/0O octal, 0b/0B binary, or a
// leading 0 for octal ("010" is 8). Underscores as for ParseDouble. Beyond
// int64 is kOutOfRange (only for otherwise well-formed text).
bool ParseInt64(std::string_view text, int64_t* out, std::string* reason);

// 1 t T true TRUE True / 0 f F false FALSE False.
bool ParseBool(std::string_view text, bool* out, std::string* reason);

// Canonical forms: "0s", "250ms", "1.5µs", "1m30s", "1h0m0s", "-10s".
std::string FormatDuration(std::chrono::nanoseconds d);
// The shortest text that reads back as the same double ("5", "2.5", "1e+21").
std::string FormatDouble(double v);

}  // namespace orvel
