/*
 * Checks how loosely typed JSON values become a double and an int64, with 0 for what cannot be
 * read. The main table runs each value through safeFloat64 and safeInt64, so one row fixes both
 * results. The remaining tests cover a null pointer, values decoded from JSON text, and the
 * helpers TruncateToInt64 and ParseDecimal directly, because safeFloat64 turns infinity and NaN
 * into 0 before they could reach the truncation.
 */
#include "router/lenient.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <string>

#include "platform/json_reader.h"

namespace orvel {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// as_int is as_float truncated and clamped: 3.99 gives 3, and 1e300 gives kMax.
struct LenientCase {
  const char* name;
  JsonValue value;
  double as_float;
  int64_t as_int;
};

JsonValue Str(std::string s) { return JsonValue::String(std::move(s)); }
JsonValue Num(double d) { return JsonValue::Number(d); }

// 9007199254740993 lies halfway between two doubles and rounds to the even one, ending in 992. A
// string of 400 nines parses to infinity, which StringValue replaces with 0, while 20 nines stay
// finite and clamp only as an int64.
TEST(LenientTest, EveryKindAndTheStringRules) {
  const double inf = std::numeric_limits<double>::infinity();
  const LenientCase cases[] = {
      {"null", JsonValue(), 0, 0},
      {"true", JsonValue::Bool(true), 0, 0},
      {"false", JsonValue::Bool(false), 0, 0},
      {"array", JsonValue::Array({Num(5)}), 0, 0},
      {"object", JsonValue::Object({}), 0, 0},
      {"number", Num(3.99), 3.99, 3},
      {"negative number", Num(-3.99), -3.99, -3},
      {"negative zero", Num(-0.0), -0.0, 0},
      {"2^53+1 as a number", Num(9007199254740993.0), 9007199254740992.0, 9007199254740992},
      {"infinity", Num(inf), 0, 0},
      {"minus infinity", Num(-inf), 0, 0},
      {"NaN", Num(std::nan("")), 0, 0},
      {"huge number", Num(1e300), 1e300, kMax},
      {"huge negative number", Num(-1e300), -1e300, kMin},
      {"percent", Str("12.5%"), 12.5, 12},
      {"unit", Str("1.5GB"), 1.5, 1},
      {"sign lost", Str("-7"), 7, 7},
      {"exponent becomes digits", Str("1e3"), 13, 13},
      {"thousands separator", Str("1,024"), 1024, 1024},
      {"two full stops", Str("1.2.3"), 0, 0},
      {"leading point", Str(".5"), 0.5, 0},
      {"trailing point", Str("5."), 5, 5},
      {"point only", Str("."), 0, 0},
      {"empty", Str(""), 0, 0},
      {"letters only", Str("abc"), 0, 0},
      {"spaces and controls", Str(" 4\t2\n"), 42, 42},
      {"non-ASCII digits dropped",
       Str("\xd9\xa3"
           "7\xef\xbc\x99"),
       7, 7},
      {"beyond the double range", Str(std::string(400, '9')), 0, 0},
      {"beyond int64", Str(std::string(20, '9')), 1e20, kMax},
      {"2^53+1 read through a double", Str("9007199254740993"), 9007199254740992.0,
       9007199254740992},
      {"ties to even", Str("9007199254740995"), 9007199254740996.0, 9007199254740996},
      {"underflow", Str("0." + std::string(400, '0') + "1"), 0, 0},
      {"subnormal", Str("0." + std::string(323, '0') + "5"), 5e-324, 0},
      {"leading zeros", Str("007.50"), 7.5, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const double f = safeFloat64(&c.value);
    EXPECT_EQ(f, c.as_float);
    // EXPECT_EQ holds -0.0 and 0.0 equal, so only the sign bit shows that negative zero is kept.
    EXPECT_EQ(std::signbit(f), std::signbit(c.as_float));
    EXPECT_EQ(safeInt64(&c.value), c.as_int);
  }
}

TEST(LenientTest, MissingValueReadsAsZero) {
  EXPECT_EQ(safeFloat64(nullptr), 0);
  EXPECT_EQ(safeInt64(nullptr), 0);
}

TEST(LenientTest, ReadsDecodedRouterValues) {
  JsonObjectPtr obj = DecodeJsonObject(R"({"a":"45.9","b":-2,"c":null,"d":"1.2.3"})");
  // Stops here on a failed decode, since the lines below dereference obj.
  ASSERT_NE(obj, nullptr);
  EXPECT_EQ(safeFloat64(obj->Find("a")), 45.9);
  // A JSON number keeps its sign; the string "-2" would read as 2.
  EXPECT_EQ(safeInt64(obj->Find("b")), -2);
  EXPECT_EQ(safeInt64(obj->Find("c")), 0);
  EXPECT_EQ(safeInt64(obj->Find("d")), 0);
  EXPECT_EQ(safeInt64(obj->Find("missing")), 0);
}

// Doubles are 1024 apart just below 2^63 and 2048 apart just beyond -2^63, so the rows sit
// directly on either side of each limit.
TEST(TruncateToInt64Test, TowardZeroAndClampedToTheRange) {
  const struct {
    double in;
    int64_t out;
  } cases[] = {
      {37.9, 37},
      {-2.5, -2},
      {-0.4, 0},
      {9223372036854774784.0, 9223372036854774784},  // largest double below 2^63
      {9223372036854775808.0, kMax},                 // 2^63
      {-9223372036854775808.0, kMin},                // -2^63 fits exactly
      {-9223372036854777856.0, kMin},                // next double below -2^63
      {DBL_MAX, kMax},
      {std::numeric_limits<double>::infinity(), kMax},
      {-std::numeric_limits<double>::infinity(), kMin},
      {std::nan(""), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(TruncateToInt64(c.in), c.out) << c.in;
}

TEST(ParseDecimalTest, PlainDecimalsOnly) {
  EXPECT_EQ(ParseDecimal("931.5"), 931.5);
  // Overflow stays visible as infinity here, unlike in safeFloat64.
  EXPECT_EQ(ParseDecimal(std::string(400, '9')), std::numeric_limits<double>::infinity());
  // ParseDecimal refuses stray characters instead of dropping them: "1e3" gives nothing here but
  // 13 through safeFloat64.
  for (const char* bad : {"", ".", "1.2.3", "-1", "1e3", " 1", "+1"}) {
    EXPECT_EQ(ParseDecimal(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace orvel
