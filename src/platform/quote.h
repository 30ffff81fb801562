// The one escaping rule for text shown to a person: the double-quoted form
// that messages use for "%q" (option errors, parse errors, log lines), and the
// same escapes without quotes for every log line, so that no text from a peer
// or a URL can move the cursor, start a forged line or reorder what follows.
// Printable characters of any script stay as they are. Pure function,
// callable from any thread.
#pragma once

#include <string>
#include <string_view>

namespace orvel {

enum class QuoteStyle {
  kQuoted,  // in double quotes, with '"' and '\' escaped
  kBare,    // no quotes added; '"' and '\' stay as they are
};

// `text` with \a \b \f \n \r \t \v; other ASCII controls, DEL and each byte
// outside valid UTF-8 as \xHH; non-printable characters (C1 controls,
// invisible spaces, line and paragraph separators, zero-width and
// bidirectional marks, private use) as \uXXXX, or \UXXXXXXXX above U+FFFF.
std::string QuoteString(std::string_view text, QuoteStyle style = QuoteStyle::kQuoted);

}  // namespace orvel
