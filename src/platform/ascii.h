// ASCII character classes and hex digits, locale-free: protocol and option
// texts are byte strings, and <cctype> would answer by the process locale
// and take int. Pure functions.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace orvel {

inline constexpr char kLowerHexDigits[] = "0123456789abcdef";
inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

constexpr bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The value of a hex digit of either case, or -1.
constexpr int HexDigitValue(char c) {
  if (IsAsciiDigit(c)) return c - '0';
  const char l = AsciiLower(c);
  if (l >= 'a' && l <= 'f') return l - 'a' + 10;
  return -1;
}
constexpr bool IsAsciiHexDigit(char c) { return HexDigitValue(c) >= 0; }

constexpr bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

// Without the spaces and tabs at either end: those HTTP allows around header
// values, those around each pin of a list.
constexpr std::string_view TrimSpacesAndTabs(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether a comma-separated list, as an HTTP header value gives one, holds
// `token` (not empty), compared without regard to case and with the spaces
// and tabs around each item dropped: "keep-alive, Upgrade" holds "upgrade".
constexpr bool ListHoldsToken(std::string_view list, std::string_view token) {
  while (true) {
    const size_t comma = list.find(',');
    if (EqualsIgnoreAsciiCase(TrimSpacesAndTabs(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

// Two lower-case hex digits per byte.
inline void AppendHexByte(unsigned char b, std::string* out) {
  out->push_back(kLowerHexDigits[b >> 4]);
  out->push_back(kLowerHexDigits[b & 0xF]);
}

}  // namespace orvel
