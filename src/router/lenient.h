// Lenient reading of the router's loosely typed figures: JSON numbers, or
// strings holding a number among units, signs and other characters. Whatever
// cannot be read becomes 0; nothing here fails or logs. Pure functions, safe
// from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/json_value.h"

namespace orvel {

// Drops the fraction, toward zero. Values beyond the int64 range give the
// nearest end of the range; NaN gives 0.
int64_t TruncateToInt64(double v);

// Reads a plain decimal: ASCII digits with at most one '.', at least one
// digit, a leading or trailing '.' allowed. The nearest double (ties to
// even), +infinity when the value lies beyond the double range; nothing when
// the text is not of that form.
std::optional<double> ParseDecimal(std::string_view text);

// The value as a double: finite numbers as they are; strings by their digits
// and full stops only (see lenient.cpp); 0 for everything else, for a missing
// value (nullptr) and for non-finite figures.
double safeFloat64(const JsonValue* v);

// safeFloat64 truncated toward zero; 0 wherever safeFloat64 gives 0.
int64_t safeInt64(const JsonValue* v);

}  // namespace orvel
