#include "platform/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace orvel {
namespace {

struct QuoteCase {
  std::string input;
  std::string want;
};

class QuoteStringTest : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteStringTest, Quotes) { EXPECT_EQ(QuoteString(GetParam().input), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(
    Cases, QuoteStringTest,
    ::testing::Values(
        QuoteCase{"", R"("")"}, QuoteCase{"10", R"("10")"},
        QuoteCase{"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
        QuoteCase{"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        // Controls without a named escape, DEL, and NUL inside the text.
        QuoteCase{std::string("\x01\x1b\x1f\x7f\0z", 6), R"("\x01\x1b\x1f\x7f\x00z")"},
        // Printable text of any script stays as it is.
        QuoteCase{"测试模式 µs é 😀 \xEF\xBF\xBD", "\"测试模式 µs é 😀 \xEF\xBF\xBD\""},
        // Bytes outside valid UTF-8, one escape each: stray continuation,
        // lone lead byte, truncated sequence, overlong NUL, surrogate, above
        // U+10FFFF.
        QuoteCase{"\x80", R"("\x80")"}, QuoteCase{"a\xFFz", R"("a\xffz")"},
        QuoteCase{"\xE4\xB8", R"("\xe4\xb8")"}, QuoteCase{"\xE4\xB8z", R"("\xe4\xb8z")"},
        QuoteCase{"\xC0\x80", R"("\xc0\x80")"}, QuoteCase{"\xED\xA0\x80", R"("\xed\xa0\x80")"},
        QuoteCase{"\xF4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
        // Valid but non-printable characters.
        QuoteCase{"\xC2\x80\xC2\x9F", R"("\u0080\u009f")"},  // C1 controls
        QuoteCase{"a\xC2\xA0"
                  "b",
                  R"("a\u00a0b")"},                                  // no-break space
        QuoteCase{"\xC2\xAD", R"("\u00ad")"},                        // soft hyphen
        QuoteCase{"\xE1\x9A\x80", R"("\u1680")"},                    // ogham space
        QuoteCase{"\xE2\x80\x8B\xE2\x80\x8F", R"("\u200b\u200f")"},  // zero width, RLM
        QuoteCase{"\xE2\x80\xA8\xE2\x80\xAE", R"("\u2028\u202e")"},  // line sep, RLO
        QuoteCase{"\xE2\x81\x9F\xE2\x81\xAF", R"("\u205f\u206f")"},
        QuoteCase{"\xE3\x80\x80", R"("\u3000")"},  // ideographic space
        QuoteCase{"\xEF\xBB\xBF", R"("\ufeff")"},  // byte-order mark
        QuoteCase{"\xEF\xBF\xB9\xEF\xBF\xBB", R"("\ufff9\ufffb")"},
        QuoteCase{"\xEE\x80\x80\xEF\xA3\xBF", R"("\ue000\uf8ff")"},  // private use
        // Neighbours of those ranges are printable.
        QuoteCase{"\xC2\xA1\xE2\x80\x90\xE2\x80\xB0\xEF\xA4\x80\xEF\xBF\xBC",
                  "\"\xC2\xA1\xE2\x80\x90\xE2\x80\xB0\xEF\xA4\x80\xEF\xBF\xBC\""}));

// The bare form differs only in the quotes: none around, '"' and '\' as they are.
TEST(QuoteStringTest, BareFormEscapesTheSameButAddsNoQuotes) {
  const std::string inputs[] = {
      "say \"hi\" \\ bye", "\t\x1b\x7f", "\xE2\x80\xAE\xC2\x85", "a\xFFz", "测试 😀", ""};
  for (const std::string& in : inputs) {
    std::string quoted = QuoteString(in);
    ASSERT_GE(quoted.size(), 2u);
    std::string want;
    for (size_t i = 1; i + 1 < quoted.size(); ++i) {
      if (quoted[i] == '\\' && (quoted[i + 1] == '"' || quoted[i + 1] == '\\')) ++i;
      want.push_back(quoted[i]);
    }
    EXPECT_EQ(QuoteString(in, QuoteStyle::kBare), want) << quoted;
  }
  EXPECT_EQ(QuoteString("\"\\\n", QuoteStyle::kBare), "\"\\\\n");
}

}  // namespace
}  // namespace orvel
