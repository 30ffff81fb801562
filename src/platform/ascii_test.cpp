/*
 * Runs ListHoldsToken over a table of lists, always looking for "upgrade".
 */
#include "platform/ascii.h"

#include <gtest/gtest.h>

#include <string_view>

namespace orvel {
namespace {

TEST(ListHoldsTokenTest, ItemsAreTrimmedAndComparedWithoutCase) {
  struct Case {
    std::string_view list;
    bool holds;
  };
  // Empty items, as in ",,upgrade,", are passed over, while "upgraded" and "keep-alive upgrade"
  // fail because a whole item must match.
  const Case cases[] = {
      {"Upgrade", true},    {"keep-alive, Upgrade", true}, {"keep-alive,\tUPGRADE ,close", true},
      {",,upgrade,", true}, {"keep-alive", false},         {"upgraded", false},
      {"up grade", false},  {"keep-alive upgrade", false}, {"", false},
      {" , ", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ListHoldsToken(c.list, "upgrade"), c.holds) << '"' << c.list << '"';
  }
}

}  // namespace
}  // namespace orvel
