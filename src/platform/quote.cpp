/*
 * Turns arbitrary bytes into text that can be shown on one line. A single pass takes ASCII bytes
 * one at a time and decodes everything else as UTF-8, copying printable characters and writing
 * escapes for the rest. The style decides only whether quotes are added and whether quotes and
 * backslashes inside the text are escaped.
 */
#include "platform/quote.h"

#include <cstdint>

#include "platform/ascii.h"
#include "platform/utf8.h"

namespace orvel {
namespace {

// Characters that would be invisible or change how the rest of the line is
// shown: C1 controls, unusual spaces, zero-width and bidirectional marks, the
// byte-order mark, interlinear annotation marks and private use.
bool IsNonPrintable(uint32_t cp) {
  // The gaps between ranges matter: U+2010 to U+2027, with the dashes and curly quotes, stay
  // readable.
  return (cp >= 0x80 && cp <= 0xA0) || cp == 0xAD || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202F) ||
         (cp >= 0x205F && cp <= 0x206F) || cp == 0x3000 || cp == 0xFEFF ||
         (cp >= 0xFFF9 && cp <= 0xFFFB) || (cp >= 0xE000 && cp <= 0xF8FF);
}

// Writes a fixed width, highest digit first: 0x1b with 2 digits uses shifts 4 and 0 and gives
// "1b".
void AppendHex(uint32_t value, int digits, std::string* out) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
    out->push_back(kLowerHexDigits[(value >> shift) & 0xF]);
  }
}

void AppendAscii(unsigned char c, QuoteStyle style, std::string* out) {
  // Without this, a quote in the text would seem to end it, and a typed backslash and "n" would
  // look like an escaped newline.
  if (style == QuoteStyle::kQuoted && (c == '"' || c == '\\')) {
    out->push_back('\\');
    out->push_back(static_cast<char>(c));
    return;
  }
  switch (c) {
    case '\a':
      out->append("\\a");
      return;
    case '\b':
      out->append("\\b");
      return;
    case '\f':
      out->append("\\f");
      return;
    case '\n':
      out->append("\\n");
      return;
    case '\r':
      out->append("\\r");
      return;
    case '\t':
      out->append("\\t");
      return;
    case '\v':
      out->append("\\v");
      return;
  }
  if (c < 0x20 || c == 0x7F) {
    out->append("\\x");
    AppendHex(c, 2, out);
  } else {
    out->push_back(static_cast<char>(c));
  }
}

}  // namespace

std::string QuoteString(std::string_view text, QuoteStyle style) {
  const bool quoted = style == QuoteStyle::kQuoted;
  std::string out;
  // Room for the text and two quotes; escapes may make it grow further.
  out.reserve(text.size() + 2);
  if (quoted) out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      AppendAscii(c, style, &out);
      ++i;
      continue;
    }
    uint32_t cp = 0;
    const size_t n = DecodeUtf8(text, i, &cp);
    // Only one byte is consumed, so decoding resumes at the very next one: E4 B8 "z" becomes
    // \xe4\xb8z and the "z" survives.
    if (n == 0) {
      out.append("\\x");
      AppendHex(c, 2, &out);
      ++i;
      continue;
    }
    if (!IsNonPrintable(cp)) {
      // Copies the original n bytes, so printable text comes out unchanged.
      out.append(text.substr(i, n));
    } else if (cp <= 0xFFFF) {
      out.append("\\u");
      AppendHex(cp, 4, &out);
    } else {
      out.append("\\U");
      AppendHex(cp, 8, &out);
    }
    i += n;
  }
  if (quoted) out.push_back('"');
  return out;
}

}  // namespace orvel
