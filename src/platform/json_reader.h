// Decodes router answers. Reads one JSON value from the start of a body and
// ignores whatever follows it. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/json_value.h"

namespace orvel {

// Decodes the first JSON value of `text`. False, with a reason in *err, when
// the text does not start with a well-formed value or a number lies beyond the
// double range. Strings keep their bytes; invalid UTF-8 bytes and unpaired
// surrogate escapes become U+FFFD.
bool DecodeJsonValue(std::string_view text, JsonValue* out, std::string* err);

// Decodes the first JSON value of `body` as an object. The literal null reads
// as an object without members; any other non-object value, or a decoding
// failure, gives nullptr.
JsonObjectPtr DecodeJsonObject(std::string_view body);

}  // namespace orvel
