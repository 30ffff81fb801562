#include "router/hdd_size.h"

#include "platform/ascii.h"
#include "router/lenient.h"

namespace orvel {
namespace {

size_t SkipDigits(std::string_view s, size_t i) {
  while (i < s.size() && IsAsciiDigit(s[i])) ++i;
  return i;
}

// The figure of a match starting at the '(' at `open`, or an empty view. "GB"
// can follow only the end of a digit run, so the match at a given start is
// unique and no backtracking is needed.
std::string_view MatchAt(std::string_view s, size_t open) {
  const size_t first = open + 1;
  size_t end = SkipDigits(s, first);
  if (end == first) return {};
  if (end < s.size() && s[end] == '.') end = SkipDigits(s, end + 1);
  if (s.substr(end, 3) != "GB)") return {};
  return s.substr(first, end - first);
}

}  // namespace

std::optional<double> HddGigabytes(std::string_view text) {
  for (size_t open = text.find('('); open != std::string_view::npos;
       open = text.find('(', open + 1)) {
    const std::string_view figure = MatchAt(text, open);
    if (figure.empty()) continue;
    if (const std::optional<double> g = ParseDecimal(figure)) return g;
  }
  return std::nullopt;
}

std::optional<double> HddBytes(const JsonObject* hardware) {
  const std::string* text = MemberString(hardware, "hdd");
  if (text == nullptr) return std::nullopt;
  const std::optional<double> g = HddGigabytes(*text);
  if (!g) return std::nullopt;
  return ((*g * 1024) * 1024) * 1024;
}

}  // namespace orvel
