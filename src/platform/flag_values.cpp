#include "platform/flag_values.h"

#include <array>
#include <charconv>
#include <limits>
#include <optional>
#include <system_error>

#include "platform/ascii.h"

namespace orvel {
namespace {

// Magnitude of the most negative int64; the largest positive one is one less.
constexpr uint64_t kInt64Magnitude = uint64_t{1} << 63;

bool Fail(std::string_view why, std::string* reason) {
  reason->assign(why);
  return false;
}

// Removes a leading sign; true when it was '-'.
bool TakeSign(std::string_view* s) {
  if (s->empty() || (s->front() != '+' && s->front() != '-')) return false;
  const bool negative = s->front() == '-';
  s->remove_prefix(1);
  return negative;
}

bool HasBasePrefix(std::string_view s) {
  return s.size() >= 2 && s[0] == '0' &&
         (AsciiLower(s[1]) == 'x' || AsciiLower(s[1]) == 'o' || AsciiLower(s[1]) == 'b');
}

// Each underscore must sit between two digits, or between a base prefix and a
// digit, so that "1_000" reads but "_1", "1__0", "1_" and "1_.5" do not.
bool UnderscoresOk(std::string_view s) {
  TakeSign(&s);
  enum class Last { kStart, kDigit, kUnderscore, kOther } last = Last::kStart;
  bool hex = false;
  if (HasBasePrefix(s)) {
    hex = AsciiLower(s[1]) == 'x';
    s.remove_prefix(2);
    last = Last::kDigit;
  }
  for (const char c : s) {
    if (IsAsciiDigit(c) || (hex && IsAsciiHexDigit(c))) {
      last = Last::kDigit;
    } else if (c == '_') {
      if (last != Last::kDigit) return false;
      last = Last::kUnderscore;
    } else {
      if (last == Last::kUnderscore) return false;
      last = Last::kOther;
    }
  }
  return last != Last::kUnderscore;
}

// The text without its underscores, or nothing when they are misplaced.
std::optional<std::string> WithoutUnderscores(std::string_view text) {
  if (text.find('_') != std::string_view::npos && !UnderscoresOk(text)) return std::nullopt;
  std::string clean;
  clean.reserve(text.size());
  for (const char c : text) {
    if (c != '_') clean.push_back(c);
  }
  return clean;
}

int DigitValue(char c) {
  if (IsAsciiDigit(c)) return c - '0';
  const char l = AsciiLower(c);
  if (l >= 'a' && l <= 'z') return l - 'a' + 10;
  return 99;
}

// Consumes hex digits (decimal ones unless `hex`) from the front of *s;
// returns how many.
size_t SkipDigits(std::string_view* s, bool hex) {
  size_t n = 0;
  while (n < s->size() && (hex ? IsAsciiHexDigit((*s)[n]) : IsAsciiDigit((*s)[n]))) ++n;
  s->remove_prefix(n);
  return n;
}

// Checks the shape of an unsigned float body (the "0x" already removed for
// hex) and tells roughly where its magnitude lies: the power of the base of
// its leading digit plus the exponent, in units of the exponent's base. An
// out-of-range conversion is an overflow when that order is positive.
// Nothing when the body is malformed.
std::optional<int64_t> FloatBodyOrder(std::string_view s, bool hex) {
  const std::string_view mantissa_start = s;
  const size_t int_digits = SkipDigits(&s, hex);
  size_t frac_digits = 0;
  if (!s.empty() && s.front() == '.') {
    s.remove_prefix(1);
    frac_digits = SkipDigits(&s, hex);
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  int64_t exponent = 0;
  const char marker = hex ? 'p' : 'e';
  if (!s.empty() && AsciiLower(s.front()) == marker) {
    s.remove_prefix(1);
    const bool negative = TakeSign(&s);
    if (s.empty() || !IsAsciiDigit(s.front())) return std::nullopt;
    for (; !s.empty() && IsAsciiDigit(s.front()); s.remove_prefix(1)) {
      // Saturate: any exponent this large is far outside the double range.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (s.front() - '0');
    }
    if (negative) exponent = -exponent;
  } else if (hex) {
    return std::nullopt;
  }
  if (!s.empty()) return std::nullopt;

  // Position of the first non-zero digit relative to the point.
  int64_t lead = 0;
  bool seen_nonzero = false;
  for (size_t i = 0; i < int_digits; ++i) {
    if (seen_nonzero || mantissa_start[i] != '0') {
      seen_nonzero = true;
      ++lead;
    }
  }
  for (size_t i = 0; !seen_nonzero && i < frac_digits; ++i) {
    if (mantissa_start[int_digits + 1 + i] != '0') seen_nonzero = true;
    --lead;
  }
  return lead * (hex ? 4 : 1) + exponent;
}

// floor(unit * 0.digits), exact for any number of digits: long
// multiplication from the last digit, keeping only the carry.
uint64_t FractionOfUnit(std::string_view digits, uint64_t unit) {
  uint64_t carry = 0;
  for (size_t i = digits.size(); i-- > 0;) {
    carry = (static_cast<uint64_t>(digits[i] - '0') * unit + carry) / 10;
  }
  return carry;
}

// Nanoseconds per unit, or 0 for an unknown unit.
uint64_t DurationUnit(std::string_view unit) {
  struct Unit {
    std::string_view name;
    uint64_t nanos;
  };
  static constexpr std::array<Unit, 8> kUnits = {{
      {"ns", 1},
      {"us", 1'000},
      {"\xC2\xB5s", 1'000},  // U+00B5 micro sign
      {"\xCE\xBCs", 1'000},  // U+03BC Greek small letter mu
      {"ms", 1'000'000},
      {"s", 1'000'000'000},
      {"m", 60'000'000'000},
      {"h", 3'600'000'000'000},
  }};
  for (const Unit& u : kUnits) {
    if (u.name == unit) return u.nanos;
  }
  return 0;
}

// Appends ".ddd" for `value` as a fraction of 10^digits, without trailing
// zeros; nothing when it is zero.
void AppendFraction(uint64_t value, int digits, std::string* out) {
  if (value == 0) return;
  std::string text(static_cast<size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i, value /= 10) {
    text[static_cast<size_t>(i)] = static_cast<char>('0' + value % 10);
  }
  text.erase(text.find_last_not_of('0') + 1);
  out->push_back('.');
  out->append(text);
}

}  // namespace

bool ParseDuration(std::string_view text, std::chrono::nanoseconds* out, std::string* reason) {
  std::string_view s = text;
  const bool negative = TakeSign(&s);
  if (s == "0") {
    *out = std::chrono::nanoseconds(0);
    return true;
  }
  if (s.empty()) return Fail(kParseError, reason);
  uint64_t total = 0;
  while (!s.empty()) {
    if (s.front() != '.' && !IsAsciiDigit(s.front())) return Fail(kParseError, reason);
    uint64_t whole = 0;
    size_t int_digits = 0;
    for (; !s.empty() && IsAsciiDigit(s.front()); s.remove_prefix(1), ++int_digits) {
      if (whole > kInt64Magnitude / 10) return Fail(kParseError, reason);
      whole = whole * 10 + static_cast<uint64_t>(s.front() - '0');
      if (whole > kInt64Magnitude) return Fail(kParseError, reason);
    }
    std::string_view fraction;
    if (!s.empty() && s.front() == '.') {
      s.remove_prefix(1);
      size_t n = 0;
      while (n < s.size() && IsAsciiDigit(s[n])) ++n;
      fraction = s.substr(0, n);
      s.remove_prefix(n);
    }
    if (int_digits == 0 && fraction.empty()) return Fail(kParseError, reason);
    size_t unit_length = 0;
    while (unit_length < s.size() && s[unit_length] != '.' && !IsAsciiDigit(s[unit_length])) {
      ++unit_length;
    }
    const uint64_t unit = DurationUnit(s.substr(0, unit_length));
    if (unit == 0) return Fail(kParseError, reason);
    s.remove_prefix(unit_length);
    if (whole > kInt64Magnitude / unit) return Fail(kParseError, reason);
    // whole * unit <= 2^63 and the fraction adds less than one unit, so this
    // cannot wrap.
    const uint64_t part = whole * unit + FractionOfUnit(fraction, unit);
    if (part > kInt64Magnitude - total) return Fail(kParseError, reason);
    total += part;
  }
  if (!negative && total == kInt64Magnitude) return Fail(kParseError, reason);
  // Two's-complement negation also gives INT64_MIN for a total of 2^63.
  *out = std::chrono::nanoseconds(static_cast<int64_t>(negative ? 0 - total : total));
  return true;
}

bool ParseDouble(std::string_view text, double* out, std::string* reason) {
  {
    std::string_view s = text;
    const bool signed_text = !s.empty() && (s.front() == '+' || s.front() == '-');
    const bool negative = TakeSign(&s);
    if (EqualsIgnoreAsciiCase(s, "inf") || EqualsIgnoreAsciiCase(s, "infinity")) {
      *out = negative ? -std::numeric_limits<double>::infinity()
                      : std::numeric_limits<double>::infinity();
      return true;
    }
    if (!signed_text && EqualsIgnoreAsciiCase(s, "nan")) {
      *out = std::numeric_limits<double>::quiet_NaN();
      return true;
    }
  }
  const std::optional<std::string> clean = WithoutUnderscores(text);
  if (!clean) return Fail(kParseError, reason);
  std::string_view s = *clean;
  const bool negative = TakeSign(&s);
  const bool hex = s.size() >= 2 && s[0] == '0' && AsciiLower(s[1]) == 'x';
  if (hex) s.remove_prefix(2);
  const std::optional<int64_t> order = FloatBodyOrder(s, hex);
  if (!order) return Fail(kParseError, reason);
  double value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value,
                                         hex ? std::chars_format::hex : std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    if (*order > 0) return Fail(kOutOfRange, reason);
    value = 0;
  } else if (ec != std::errc() || end != s.data() + s.size()) {
    return Fail(kParseError, reason);
  }
  *out = negative ? -value : value;
  return true;
}

bool ParseInt64(std::string_view text, int64_t* out, std::string* reason) {
  const std::optional<std::string> clean = WithoutUnderscores(text);
  if (!clean) return Fail(kParseError, reason);
  std::string_view s = *clean;
  const bool negative = TakeSign(&s);
  int base = 10;
  if (HasBasePrefix(s)) {
    const char letter = AsciiLower(s[1]);
    base = letter == 'x' ? 16 : letter == 'o' ? 8 : 2;
    s.remove_prefix(2);
  } else if (!s.empty() && s.front() == '0') {
    base = 8;
  }
  if (s.empty()) return Fail(kParseError, reason);
  for (const char c : s) {
    if (DigitValue(c) >= base) return Fail(kParseError, reason);
  }
  const uint64_t limit = negative ? kInt64Magnitude : kInt64Magnitude - 1;
  const auto ubase = static_cast<uint64_t>(base);
  uint64_t magnitude = 0;
  for (const char c : s) {
    const auto digit = static_cast<uint64_t>(DigitValue(c));
    if (magnitude > (limit - digit) / ubase) return Fail(kOutOfRange, reason);
    magnitude = magnitude * ubase + digit;
  }
  *out = static_cast<int64_t>(negative ? 0 - magnitude : magnitude);
  return true;
}

bool ParseBool(std::string_view text, bool* out, std::string* reason) {
  for (const std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == t) {
      *out = true;
      return true;
    }
  }
  for (const std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == f) {
      *out = false;
      return true;
    }
  }
  return Fail(kParseError, reason);
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  if (n == 0) return "0s";
  const bool negative = n < 0;
  // Unsigned negation keeps INT64_MIN exact.
  const uint64_t u = negative ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out = negative ? "-" : "";
  constexpr uint64_t kSecond = 1'000'000'000;
  if (u < kSecond) {
    // Below a second the largest fitting unit carries a fraction: 1.5µs.
    uint64_t scale = 1;
    int digits = 0;
    std::string_view unit = "ns";
    if (u >= 1'000'000) {
      scale = 1'000'000, digits = 6, unit = "ms";
    } else if (u >= 1'000) {
      scale = 1'000, digits = 3, unit = "\xC2\xB5s";
    }
    out += std::to_string(u / scale);
    AppendFraction(u % scale, digits, &out);
    out += unit;
    return out;
  }
  const uint64_t seconds = u / kSecond;
  const uint64_t minutes = seconds / 60;
  const uint64_t hours = minutes / 60;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (minutes > 0) out += std::to_string(minutes % 60) + "m";
  out += std::to_string(seconds % 60);
  AppendFraction(u % kSecond, 9, &out);
  out += "s";
  return out;
}

std::string FormatDouble(double v) {
  std::array<char, 64> buf;
  const auto result = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  return std::string(buf.data(), result.ptr);
}

}  // namespace orvel
