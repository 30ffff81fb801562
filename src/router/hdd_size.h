// The disk size that the router's hardware description gives only as text in
// its "hdd" member, for example "ST1000DM003 (931.5GB)". Shared by the
// monitoring sample and the basic information. Pure functions.
#pragma once

#include <optional>
#include <string_view>

#include "platform/json_value.h"

namespace orvel {

// The figure of the first "(<digits>[.[<digits>]]GB)" in `text`, the same
// match as the regular expression \((\d+\.?\d*)GB\) with ASCII digits;
// nothing without a match. A figure beyond the double range is +infinity.
std::optional<double> HddGigabytes(std::string_view text);

// The "hdd" size of a hardware description in bytes, as a double:
// ((g * 1024) * 1024) * 1024. Nothing when `hardware` is null, "hdd" is not
// a string or holds no size.
std::optional<double> HddBytes(const JsonObject* hardware);

}  // namespace orvel
