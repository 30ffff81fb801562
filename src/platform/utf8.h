// UTF-8 decoding and encoding shared by the JSON reader and writer, the
// quoted-string form and the WebSocket close reason check. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvel {

inline constexpr uint32_t kReplacementCharacter = 0xFFFD;

// Decodes the sequence at s[i]: its length (1 to 4), or 0 when the bytes
// there are not valid UTF-8 (overlong forms, surrogates and values above
// U+10FFFF included). `code_point` may be null.
size_t DecodeUtf8(std::string_view s, size_t i, uint32_t* code_point);

bool IsValidUtf8(std::string_view s);

void AppendUtf8(uint32_t code_point, std::string* out);

}  // namespace orvel
