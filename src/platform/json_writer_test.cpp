/*
 * Checks the exact text produced by FormatJsonDouble, AppendJsonString and JsonWriter. The first
 * two are driven by tables of inputs and expected texts, the writer by short call sequences that
 * cover comma placement and the failure state.
 */
#include "platform/json_writer.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <string>

namespace orvel {
namespace {

// The expected text leaves out the x that the loop puts in front.
struct DoubleCase {
  double value;
  const char* text;
};

// The pairs around 1e-6 and 1e21 pin both switches between plain and exponent layout: 1e-6 and
// 1e20 stay plain, 1e-7 and 1e21 do not. 0.1 + 0.2 needs 17 digits to read back as the same
// double.
TEST(FormatJsonDoubleTest, ShortestDigitsPlainOrExponent) {
  const DoubleCase cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {100.0, "100"},
      {-100.0, "-100"},
      {0.3, "0.3"},
      {0.1 + 0.2, "0.30000000000000004"},
      {12.25, "12.25"},
      {123456789.125, "123456789.125"},
      {1e-6, "0.000001"},
      {-1.5e-6, "-0.0000015"},
      {1e-7, "1e-7"},
      {9.99e-7, "9.99e-7"},
      {1e20, "100000000000000000000"},
      // Shortest digits padded with zeros, not the exact binary value
      // 73786976294838206464.
      {73786976294838206464.0, "73786976294838210000"},
      {9.999999999999999e20, "999999999999999900000"},
      {1e21, "1e+21"},
      {1.5e21, "1.5e+21"},
      {-1.5e21, "-1.5e+21"},
      {1e100, "1e+100"},
      {DBL_MAX, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {-2.5e-10, "-2.5e-10"},
  };
  for (const auto& c : cases) {
    // Starts non-empty to show that the function appends and does not overwrite.
    std::string out = "x";
    ASSERT_TRUE(FormatJsonDouble(c.value, &out)) << c.text;
    EXPECT_EQ(out, std::string("x") + c.text);
  }
}

TEST(FormatJsonDoubleTest, NonFiniteIsRefused) {
  for (double v : {std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity(), std::nan("")}) {
    std::string out;
    EXPECT_FALSE(FormatJsonDouble(v, &out));
    // A refused value must leave the output untouched, without even a sign.
    EXPECT_EQ(out, "");
  }
}

// The input is a std::string because one case contains a NUL byte, which is why that case gives
// its length explicitly.
struct StringCase {
  std::string in;
  const char* json;
};

// U+202A differs from U+2028 only in its last byte, AA instead of A8, and so guards the mask that
// picks out the line separators. The malformed inputs get one replacement per byte, not one per
// sequence.
TEST(AppendJsonStringTest, EscapesForHtmlAndJavaScript) {
  const StringCase cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<a & b>", R"("\u003ca \u0026 b\u003e")"},
      {"/", R"("/")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"\xe2\x80\xaa", "\"\xe2\x80\xaa\""},  // U+202A passes through
      {"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80", "\"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\""},
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xc3", R"("\ufffd")"},                                // truncated sequence
      {"\xe4\xb8", R"("\ufffd\ufffd")"},                      // each invalid byte on its own
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(c.in, &out);
    EXPECT_EQ(out, c.json);
  }
}

TEST(JsonWriterTest, CompactObjectWithNestedRecords) {
  JsonWriter w;
  w.BeginObject();
  w.Key("a");
  w.Int(-5);
  w.Key("b");
  w.BeginObject();
  w.Key("u");
  // The largest uint64_t must keep all its digits, which it would lose on the way through a
  // double.
  w.Uint(18446744073709551615u);
  w.Key("d");
  w.Double(0.5);
  w.EndObject();
  // Follows a nested EndObject, so the comma before c shows that closing an object counts as
  // writing an item.
  w.Key("c");
  w.String("x");
  w.EndObject();
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w.Take(), R"({"a":-5,"b":{"u":18446744073709551615,"d":0.5},"c":"x"})");
}

TEST(JsonWriterTest, NonFiniteDoubleFailsTheWholeText) {
  JsonWriter w;
  w.BeginObject();
  w.Key("a");
  w.Double(std::numeric_limits<double>::infinity());
  w.Key("b");
  // A valid number after the failure must not clear the error.
  w.Double(1);
  w.EndObject();
  EXPECT_FALSE(w.ok());
  EXPECT_EQ(w.error(), "json: unsupported value: +Inf");
  EXPECT_EQ(w.Take(), "");
}

}  // namespace
}  // namespace orvel
