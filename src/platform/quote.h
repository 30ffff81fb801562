// The double-quoted, backslash-escaped form of a text used where messages show
// a value with "%q": option errors and log lines. Printable characters of any
// script stay as they are; everything a terminal would hide or mangle becomes
// an escape. Pure function, callable from any thread.
#pragma once

#include <string>
#include <string_view>

namespace orvel {

// `text` in double quotes: '"' and '\' escaped; \a \b \f \n \r \t \v; other
// ASCII controls, DEL and each byte outside valid UTF-8 as \xHH; non-printable
// characters (C1 controls, invisible spaces and format characters, private
// use) as \uXXXX, or \UXXXXXXXX above U+FFFF.
std::string QuoteString(std::string_view text);

}  // namespace orvel
