/*
 * Feeds literal and generated bodies to DecodeJsonObject and checks the object that comes back, or
 * the nullptr that stands for a refusal. The first test settles which bodies count as an object;
 * the later ones look inside the result through Find, the kind accessors and members(). Each test
 * decodes its own texts, so none depends on another having run.
 */
#include "platform/json_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>

namespace orvel {
namespace {

// Only the first value counts, so text after it changes nothing. A number beyond the double range,
// such as 1e400 or 400 nines, refuses the whole body, while 1e-400 is merely too small and its
// member stays.
TEST(DecodeJsonObjectTest, WhatCountsAsAnObject) {
  struct Case {
    std::string body;
    bool ok;
    size_t members;
  } cases[] = {
      {R"({"a":1})", true, 1},
      {R"(  {"a":1} trailing garbage {)", true, 1},
      {R"({"a":1}{"b":2})", true, 1},
      {"null", true, 0},
      {" null x", true, 0},
      {"", false, 0},
      {"   ", false, 0},
      {"[1,2]", false, 0},
      {"\"text\"", false, 0},
      {"42", false, 0},
      {"true", false, 0},
      {"<html></html>", false, 0},
      {R"({"a":1)", false, 0},
      {R"({"a":1,})", false, 0},
      {R"({"a":01})", false, 0},
      {R"({"a":1e400})", false, 0},
      {R"({"a":-1e400})", false, 0},
      {"{\"a\":" + std::string(400, '9') + "}", false, 0},
      {R"({"a":1e-400})", true, 1},
      {R"({"a":"x)", false, 0},
      {"{\"a\":\"line\nfeed\"}", false, 0},
      {R"({"a":nul})", false, 0},
      {R"({"a":tru})", false, 0},
      {R"({a:1})", false, 0},
  };
  for (const Case& c : cases) {
    const JsonObjectPtr obj = DecodeJsonObject(c.body);
    EXPECT_EQ(obj != nullptr, c.ok) << c.body;
    if (obj) {
      EXPECT_EQ(obj->size(), c.members) << c.body;
    }
  }
}

TEST(DecodeJsonObjectTest, NullMemberIsPresentMissingIsNot) {
  const JsonObjectPtr obj = DecodeJsonObject(R"({"total":null,"n":-0.5,"s":"x","b":false})");
  ASSERT_TRUE(obj);
  // Asserted rather than expected, because Find gives nullptr for a missing key and the next line
  // dereferences it.
  ASSERT_TRUE(obj->Has("total"));
  EXPECT_TRUE(obj->Find("total")->IsNull());
  EXPECT_FALSE(obj->Has("used"));
  EXPECT_FALSE(obj->Has("Total"));  // exact, case-sensitive keys
  EXPECT_EQ(*obj->Find("n")->AsNumber(), -0.5);
  EXPECT_EQ(*obj->Find("s")->AsString(), "x");
  EXPECT_EQ(*obj->Find("b")->AsBool(), false);
  EXPECT_EQ(obj->Find("s")->AsNumber(), nullptr);
}

// 9007199254740993 is 2^53 + 1, midway between two doubles, and rounds to the even one, 2^53.
// 18446744073709551616 is 2^64, one past the largest uint64_t, yet exact as a double.
TEST(DecodeJsonObjectTest, NumbersAreDoublesOnly) {
  const JsonObjectPtr obj = DecodeJsonObject(
      R"({"big":9007199254740993,"neg":-0,"exp":1.5E3,"huge":18446744073709551616})");
  ASSERT_TRUE(obj);
  EXPECT_EQ(*obj->Find("big")->AsNumber(), 9007199254740992.0);
  // -0.0 compares equal to 0.0, so only the sign bit shows that the minus survived.
  EXPECT_TRUE(std::signbit(*obj->Find("neg")->AsNumber()));
  EXPECT_EQ(*obj->Find("exp")->AsNumber(), 1500.0);
  EXPECT_EQ(*obj->Find("huge")->AsNumber(), 18446744073709551616.0);
}

TEST(DecodeJsonObjectTest, StringsDecodeEscapesAndRepairBadText) {
  // The literals with \xff are split before the b because a hex escape takes in every hex digit
  // that follows, and b is one.
  struct Case {
    std::string json_string;  // including its quotes
    std::string want;
  } cases[] = {
      {R"("a\"b\\c\/d")", "a\"b\\c/d"},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {R"("\u00e9\u4e2d")", "\xc3\xa9\xe4\xb8\xad"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ud83d")", "\xef\xbf\xbd"},
      {R"("\ude00x")", "\xef\xbf\xbdx"},
      {R"("\ud83d\u0041")",
       "\xef\xbf\xbd"
       "A"},
      {"\"a\xff"
       "b\"",
       "a\xef\xbf\xbd"
       "b"},
      {"\"\xe4\xb8\xad\"", "\xe4\xb8\xad"},
  };
  for (const Case& c : cases) {
    const JsonObjectPtr obj = DecodeJsonObject("{\"k\":" + c.json_string + "}");
    ASSERT_TRUE(obj) << c.json_string;
    EXPECT_EQ(*obj->Find("k")->AsString(), c.want) << c.json_string;
  }
  // Unlike a lone surrogate, a malformed escape is not repaired: an unknown letter or too few hex
  // digits refuse the whole body.
  EXPECT_FALSE(DecodeJsonObject(R"({"k":"\x"})"));
  EXPECT_FALSE(DecodeJsonObject(R"({"k":"\u12"})"));
}

TEST(DecodeJsonObjectTest, LastDuplicateKeyWins) {
  const JsonObjectPtr obj = DecodeJsonObject(R"({"a":1,"a":2})");
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->size(), 1u);
  EXPECT_EQ(*obj->Find("a")->AsNumber(), 2.0);
}

TEST(DecodeJsonObjectTest, MembersComeOutSortedWithTheLastOfEachKey) {
  // Small and large objects, keys out of order, repeated far apart and side
  // by side, keys that are prefixes of others and bytes above 0x7F.
  for (const size_t n : {2, 5, 23, 24, 25, 40, 300}) {
    std::string text = "{";
    std::map<std::string, int> want;
    for (size_t i = 0; i < n; ++i) {
      // 7919 is a prime larger than any modulus used here, so k visits every value from 0 to n / 2
      // before it repeats. For n = 5 it runs 0, 2, 1, 0, 2, which leaves three distinct keys.
      const size_t k = (i * 7919) % (n / 2 + 1);
      const std::string key = (k % 3 == 0 ? "\xc3\xa9" : "k") + std::to_string(k);
      text += (i ? "," : "") + ("\"" + key + "\":" + std::to_string(i));
      want[key] = static_cast<int>(i);
    }
    text += ",\"k1\":-1,\"k1\":-2}";
    want["k1"] = -2;
    const JsonObjectPtr obj = DecodeJsonObject(text);
    ASSERT_TRUE(obj) << n;
    ASSERT_EQ(obj->size(), want.size()) << n;
    // std::map orders std::string keys bytewise as well, so both sequences can be walked in step;
    // the size check above keeps it from running past the end.
    auto it = want.begin();
    for (const auto& [key, value] : obj->members()) {
      EXPECT_EQ(key, it->first) << n;
      ASSERT_TRUE(value.AsNumber()) << n << " " << key;
      EXPECT_EQ(*value.AsNumber(), it->second) << n << " " << key;
      ++it;
    }
    for (const auto& [key, value] : want) {
      ASSERT_TRUE(obj->Find(key)) << n << " " << key;
      EXPECT_EQ(*obj->Find(key)->AsNumber(), value) << n << " " << key;
    }
    // The bare k is a prefix of many keys but never a key itself, so a search that stops at the
    // nearest key must still report it missing.
    EXPECT_FALSE(obj->Find("k")) << n;
  }
}

TEST(DecodeJsonObjectTest, DeepNestingIsBoundedWithoutExhaustingTheStack) {
  const size_t depth = 9999;
  const std::string ok = "{\"a\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
  EXPECT_TRUE(DecodeJsonObject(ok));
  // Freeing as deep a tree must not recurse either, for objects as for arrays.
  std::string objects;
  for (size_t i = 0; i < depth; ++i) objects += "{\"a\":";
  objects += "1" + std::string(depth, '}');
  EXPECT_TRUE(DecodeJsonObject(objects));
  // These brackets are never closed, so the body has to be refused, and getting there must not
  // take a stack frame for each of 200000 levels.
  const std::string deep(200000, '[');
  EXPECT_FALSE(DecodeJsonObject("{\"a\":" + deep));
}

}  // namespace
}  // namespace orvel
