#include "router/lenient.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "platform/ascii.h"

namespace orvel {
namespace {

// A string's figure: every byte but the ASCII digits and '.' is dropped, so
// signs, exponents, separators and units fall away ("-7" reads 7, "1e3" 13).
double StringValue(const std::string& s) {
  std::string kept;
  for (char c : s) {
    if (IsAsciiDigit(c) || c == '.') kept.push_back(c);
  }
  const std::optional<double> value = ParseDecimal(kept);
  return value && !std::isinf(*value) ? *value : 0;
}

}  // namespace

int64_t TruncateToInt64(double v) {
  // 2^63 is exact as a double; every double below it and at or above -2^63
  // converts without overflow.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (std::isnan(v)) return 0;
  if (v >= kTwo63) return std::numeric_limits<int64_t>::max();
  if (v < -kTwo63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

std::optional<double> ParseDecimal(std::string_view text) {
  size_t digits = 0;
  size_t dots = 0;
  for (char c : text) {
    if (IsAsciiDigit(c)) {
      ++digits;
    } else if (c == '.') {
      ++dots;
    } else {
      return std::nullopt;
    }
  }
  if (digits == 0 || dots > 1) return std::nullopt;
  double value = 0;
  const char* end = text.data() + text.size();
  const auto res = std::from_chars(text.data(), end, value, std::chars_format::fixed);
  if (res.ec == std::errc::result_out_of_range) {
    // from_chars reports underflow and overflow alike; only a value with a
    // non-zero digit before the point can be too large.
    const std::string_view int_part = text.substr(0, text.find('.'));
    const bool large = int_part.find_first_not_of('0') != std::string_view::npos;
    return large ? std::numeric_limits<double>::infinity() : 0.0;
  }
  if (res.ec != std::errc() || res.ptr != end) return std::nullopt;
  return value;
}

double safeFloat64(const JsonValue* v) {
  if (v == nullptr) return 0;
  if (const double* d = v->AsNumber()) return std::isfinite(*d) ? *d : 0;
  if (const std::string* s = v->AsString()) return StringValue(*s);
  return 0;
}

int64_t safeInt64(const JsonValue* v) { return TruncateToInt64(safeFloat64(v)); }

}  // namespace orvel
