/*
 * Checks the option value readers and formatters against tables of input and expected result. The
 * reader tables run through one template that presets the output and the reason, so a write to the
 * wrong one shows up. Doubles that need more than an equality check have their own test. The
 * formatter tests feed text back into the readers, so a change to either side can fail them.
 */
#include "platform/flag_values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace orvel {
namespace {

using std::chrono::nanoseconds;

// The negative end reaches one further than the positive one, so the tables accept
// 9223372036854775808 with a minus sign and refuse it without.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// An expected failure is given by its reason; success by its value.
template <typename T>
struct Case {
  std::string text;
  // Failure rows put {} here; the value is not compared when `error` is set.
  T want{};
  std::string_view error;  // empty when the text must be accepted
};

// Holds a reader to both halves of its contract: success stores the value and leaves the reason
// alone, failure sets the reason and leaves the output alone. Choose a sentinel that no accepted
// row wants, or a missing write on that row would pass.
template <typename T, typename Parse>
void CheckCases(const std::vector<Case<T>>& cases, Parse parse, T sentinel) {
  for (const Case<T>& c : cases) {
    // The expectations below do not stop the loop, so one run can report several bad rows; the
    // trace tells which text each failure belongs to.
    SCOPED_TRACE("text: \"" + c.text + "\"");
    T got = sentinel;
    std::string reason = "untouched";
    const bool ok = parse(c.text, &got, &reason);
    if (c.error.empty()) {
      EXPECT_TRUE(ok) << reason;
      // Plain equality: it cannot confirm a NaN or tell -0 from 0, which is why ParseDoubleTest
      // has SpecialValues as well.
      EXPECT_EQ(got, c.want);
      EXPECT_EQ(reason, "untouched");
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(reason, c.error);
      EXPECT_EQ(got, sentinel) << "output written on failure";
    }
  }
}

nanoseconds Ns(int64_t n) { return nanoseconds(n); }

// The fraction rows pin exact integer arithmetic: 0.333333333333h is 1199999999998.8 ns and loses
// the .8, while the two long fractions of a minute lie just above and just below 10 s, too close
// for a double to separate. In the range rows, 3000000h exceeds the 2562047 whole hours that fit,
// and 9223372036854775807ns1ns has parts that fit but a sum that does not. A unit runs up to the
// next digit or point, so "1s " fails on the unknown unit "s ".
TEST(ParseDurationTest, Table) {
  const nanoseconds kSentinel(-777);
  CheckCases<nanoseconds>(
      {
          {"10s", Ns(10'000'000'000), {}},
          {"1.5s", Ns(1'500'000'000), {}},
          {"1m30s", Ns(90'000'000'000), {}},
          {"250ms", Ns(250'000'000), {}},
          {".5s", Ns(500'000'000), {}},
          {"1.s", Ns(1'000'000'000), {}},
          {"1h30m", Ns(5'400'000'000'000), {}},
          {"1h1m1s1ms1us1ns", Ns(3'661'001'001'001), {}},
          {"2\xC2\xB5s", Ns(2'000), {}},  // micro sign
          {"3\xCE\xBCs", Ns(3'000), {}},  // Greek mu
          {"-1.5h", Ns(-5'400'000'000'000), {}},
          {"+5m", Ns(300'000'000'000), {}},
          {"0", Ns(0), {}},
          {"-0", Ns(0), {}},
          {"0s", Ns(0), {}},
          {"1s1s", Ns(2'000'000'000), {}},
          // Fractions are exact down to the nanosecond and truncated there.
          {"0.1ns", Ns(0), {}},
          {"1.9ns", Ns(1), {}},
          {"0.333333333333h", Ns(1'199'999'999'998), {}},
          {"1.0000000009s", Ns(1'000'000'000), {}},
          {"0.1666666666666666666666666666667m", Ns(10'000'000'000), {}},
          {"0.16666666666666666666666666666m", Ns(9'999'999'999), {}},
          // The int64 nanosecond range, both ends.
          {"9223372036854775807ns", Ns(kMax), {}},
          {"-9223372036854775808ns", Ns(kMin), {}},
          {"2562047h47m16.854775807s", Ns(kMax), {}},
          {"9223372036854775808ns", {}, kParseError},
          {"2562047h47m16.854775808s", {}, kParseError},
          {"9223372036854775807ns1ns", {}, kParseError},
          {"99999999999999999999ns", {}, kParseError},
          {"3000000h", {}, kParseError},
          // Malformed.
          {"10", {}, kParseError},
          {"", {}, kParseError},
          {"-", {}, kParseError},
          {"00", {}, kParseError},
          {"s", {}, kParseError},
          {".s", {}, kParseError},
          {"1.5.5s", {}, kParseError},
          {"1h30", {}, kParseError},
          {"1x", {}, kParseError},
          {"1S", {}, kParseError},
          {"1e3s", {}, kParseError},
          {" 1s", {}, kParseError},
          {"1s ", {}, kParseError},
          {"--1s", {}, kParseError},
          {"1_000s", {}, kParseError},
      },
      ParseDuration, kSentinel);
}

// When conversion goes out of range, the order of magnitude decides between error and zero: 1e400
// gives 1 + 400 = 401, an overflow, and 1e-400 gives 1 - 400 = -399, so zero. The exponent alone
// would mislead, as the 401-digit number with e-390 is simply 1e10. "0x1e2" fails because e is a
// hex digit there, which leaves no p exponent.
TEST(ParseDoubleTest, Table) {
  const double kSentinel = -777.25;
  CheckCases<double>(
      {
          {"5", 5, {}},
          {"2.5", 2.5, {}},
          {"1e1", 10, {}},
          {"1E+1", 10, {}},
          {"-1.5e-3", -0.0015, {}},
          {"+.5", 0.5, {}},
          {"5.", 5, {}},
          {"0.0015", 0.0015, {}},
          {"0x1p-2", 0.25, {}},
          {"0x1.8p1", 3, {}},
          {"-0X.8P+1", -1, {}},
          {"0xAp0", 10, {}},
          {"1_000.5", 1000.5, {}},
          {"1_2.5_5e1_0", 12.55e10, {}},
          {"0x_1p0", 1, {}},
          {"0x1_0p0", 16, {}},
          {"1.7976931348623157e308", std::numeric_limits<double>::max(), {}},
          {"1e-320", 1e-320, {}},  // subnormal, kept
          {"1e-400", 0, {}},
          {"0x1p-1100", 0, {}},
          {"1e400", {}, kOutOfRange},
          {"-1e400", {}, kOutOfRange},
          {"1.8e308", {}, kOutOfRange},
          {"0x1p1024", {}, kOutOfRange},
          {"1" + std::string(400, '0'), {}, kOutOfRange},
          {"0." + std::string(400, '0') + "1", 0, {}},
          {"1" + std::string(400, '0') + "e-390", 1e10, {}},
          {"1e99999999999999999999", {}, kOutOfRange},
          {"1e-99999999999999999999", 0, {}},
          {"0e99999", 0, {}},
          // Malformed.
          {"", {}, kParseError},
          {".", {}, kParseError},
          {"e1", {}, kParseError},
          {"1e", {}, kParseError},
          {"1e+", {}, kParseError},
          {"0x1", {}, kParseError},  // hex needs its p exponent
          {"0x1e2", {}, kParseError},
          {"0xp1", {}, kParseError},
          {"0b1", {}, kParseError},
          {"1.5.5", {}, kParseError},
          {"--1", {}, kParseError},
          {"+-1", {}, kParseError},
          {" 1", {}, kParseError},
          {"1 ", {}, kParseError},
          {"1f", {}, kParseError},
          {"infin", {}, kParseError},
          {"+nan", {}, kParseError},
          {"nan(1)", {}, kParseError},
          // Misplaced underscores.
          {"_1", {}, kParseError},
          {"1_", {}, kParseError},
          {"1__0", {}, kParseError},
          {"1_.5", {}, kParseError},
          {"1._5", {}, kParseError},
          {"1_e5", {}, kParseError},
          {"0x_", {}, kParseError},
          {"0_x1p0", {}, kParseError},
          {"0x1_p0", {}, kParseError},
      },
      ParseDouble, kSentinel);
}

TEST(ParseDoubleTest, SpecialValues) {
  for (const std::string text : {"inf", "+inf", "Inf", "INFINITY", "+Infinity"}) {
    double got = 0;
    std::string reason;
    ASSERT_TRUE(ParseDouble(text, &got, &reason)) << text;
    EXPECT_EQ(got, std::numeric_limits<double>::infinity()) << text;
  }
  for (const std::string text : {"-inf", "-iNfInItY"}) {
    double got = 0;
    std::string reason;
    ASSERT_TRUE(ParseDouble(text, &got, &reason)) << text;
    EXPECT_EQ(got, -std::numeric_limits<double>::infinity()) << text;
  }
  for (const std::string text : {"nan", "NaN", "NAN"}) {
    double got = 0;
    std::string reason;
    ASSERT_TRUE(ParseDouble(text, &got, &reason)) << text;
    EXPECT_TRUE(std::isnan(got)) << text;
  }
  double got = 1;
  std::string reason;
  ASSERT_TRUE(ParseDouble("-0", &got, &reason));
  EXPECT_EQ(got, 0);
  // Since -0 equals 0, the sign bit is what shows that the minus survived. The same holds below
  // for -1e-400, which underflows to zero before the sign is applied.
  EXPECT_TRUE(std::signbit(got));
  ASSERT_TRUE(ParseDouble("-1e-400", &got, &reason));
  EXPECT_EQ(got, 0);
  EXPECT_TRUE(std::signbit(got));
}

// Underscores go before the base is chosen, so "0_10" becomes "010" and reads as octal 8. For
// 9223372036854775808 the last step compares 922337203685477580 with (limit - 8) / 10 =
// 922337203685477579 and refuses; a final 7 still fits.
TEST(ParseInt64Test, Table) {
  const int64_t kSentinel = -777;
  // Larger than even an unsigned 64-bit integer can hold, so a reader that multiplied first and
  // checked afterwards could wrap and miss the overflow.
  const std::string twenty_nines(20, '9');
  CheckCases<int64_t>(
      {
          {"0", 0, {}},
          {"-0", 0, {}},
          {"5", 5, {}},
          {"+5", 5, {}},
          {"-42", -42, {}},
          {"010", 8, {}},
          {"-010", -8, {}},
          {"00", 0, {}},
          {"0x10", 16, {}},
          {"0XfF", 255, {}},
          {"0o17", 15, {}},
          {"0O17", 15, {}},
          {"0b101", 5, {}},
          {"0B101", 5, {}},
          {"-0x10", -16, {}},
          {"1_000", 1000, {}},
          {"0x_ff", 255, {}},
          {"0_10", 8, {}},
          {"0b1_0", 2, {}},
          {"9223372036854775807", kMax, {}},
          {"-9223372036854775808", kMin, {}},
          {"0x7fffffffffffffff", kMax, {}},
          {"-0x8000000000000000", kMin, {}},
          {"9223372036854775808", {}, kOutOfRange},
          {"-9223372036854775809", {}, kOutOfRange},
          {"0x8000000000000000", {}, kOutOfRange},
          {twenty_nines, {}, kOutOfRange},
          {"-" + twenty_nines, {}, kOutOfRange},
          // Malformed text is a parse error even when its digits overflow.
          {twenty_nines + "x", {}, kParseError},
          {"1.5", {}, kParseError},
          {"1e3", {}, kParseError},
          {"08", {}, kParseError},
          {"0b2", {}, kParseError},
          {"0o8", {}, kParseError},
          {"0xg", {}, kParseError},
          {"0x", {}, kParseError},
          {"0b", {}, kParseError},
          {"", {}, kParseError},
          {"-", {}, kParseError},
          {"+-1", {}, kParseError},
          {" 1", {}, kParseError},
          {"1 ", {}, kParseError},
          {"_1", {}, kParseError},
          {"1_", {}, kParseError},
          {"1__0", {}, kParseError},
          {"0x_", {}, kParseError},
          {"0_x10", {}, kParseError},
          {"-_1", {}, kParseError},
      },
      ParseInt64, kSentinel);
}

TEST(ParseBoolTest, Table) {
  std::vector<Case<bool>> cases;
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) cases.push_back({t, true, {}});
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"}) cases.push_back({f, false, {}});
  // Spellings are matched whole and by exact case, so "tRUE" and padded words fail although "true"
  // and "TRUE" pass.
  for (const char* bad : {"", "yes", "tRUE", "2", " true", "true ", "on"}) {
    cases.push_back({bad, {}, kParseError});
  }
  CheckCases<bool>(cases, ParseBool, false);
  // The sentinel false cannot show a write of false; check with true too.
  bool got = true;
  std::string reason;
  EXPECT_FALSE(ParseBool("no", &got, &reason));
  EXPECT_TRUE(got);
}

// Below a second one unit carries the fraction: 1500 ns is 1 µs with remainder 500 of 1000, hence
// 1.5. From a second up, a larger unit keeps the smaller ones even at zero (1h0m0s), and the
// remainder is padded to nine digits, so 1 ns prints as .000000001. The kMin row covers a
// magnitude that a signed negation could not hold.
TEST(FormatDurationTest, CanonicalForms) {
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1'500, "1.5\xC2\xB5s"},
      {250'000'000, "250ms"},
      {1'000'000, "1ms"},
      {1'000'000'000, "1s"},
      {1'500'000'000, "1.5s"},
      {10'000'000'000, "10s"},
      {90'000'000'000, "1m30s"},
      {3'600'000'000'000, "1h0m0s"},
      {5'400'000'000'001, "1h30m0.000000001s"},
      {-90'000'000'000, "-1m30s"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const auto& [n, want] : cases) {
    EXPECT_EQ(FormatDuration(nanoseconds(n)), want) << n;
    // Every canonical form reads back as the same duration.
    nanoseconds back(-1);
    std::string reason;
    EXPECT_TRUE(ParseDuration(want, &back, &reason)) << want;
    EXPECT_EQ(back.count(), n) << want;
  }
}

TEST(FormatDoubleTest, ShortestRoundTrip) {
  EXPECT_EQ(FormatDouble(5), "5");
  EXPECT_EQ(FormatDouble(0), "0");
  EXPECT_EQ(FormatDouble(2.5), "2.5");
  EXPECT_EQ(FormatDouble(0.1), "0.1");
  // Fixed notation would need 22 characters here, so the shortest form is the scientific one.
  EXPECT_EQ(FormatDouble(1e21), "1e+21");
  for (const double v : {1.005, 0.0015, 1e-320, 123456789.123, -3.75}) {
    double back = 0;
    std::string reason;
    ASSERT_TRUE(ParseDouble(FormatDouble(v), &back, &reason)) << FormatDouble(v);
    // Exact equality is intended: the shortest text must still identify one double, even for the
    // subnormal 1e-320.
    EXPECT_EQ(back, v);
  }
}

}  // namespace
}  // namespace orvel
