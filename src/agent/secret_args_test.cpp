#include "agent/secret_args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvel {
namespace {

std::vector<std::string> Scrubbed(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  ScrubSecretArguments(static_cast<int>(argv.size()), argv.data());
  return args;
}

TEST(ScrubSecretArgumentsTest, HidesPasswordAndTokenValuesOnly) {
  struct Case {
    std::vector<std::string> in, out;
  } cases[] = {
      {{"a", "-orvel-pwd", "s3cret", "-token", "tok"},
       {"a", "-orvel-pwd", "xxxxxx", "-token", "xxx"}},
      {{"a", "--orvel-pwd=s3cret", "-token=tok"}, {"a", "--orvel-pwd=xxxxxx", "-token=xxx"}},
      {{"a", "-orvel-user", "admin", "-orvel-url", "http://r"},
       {"a", "-orvel-user", "admin", "-orvel-url", "http://r"}},
      {{"a", "-tokenx=1", "-token"}, {"a", "-tokenx=1", "-token"}},
      {{"a", "stop", "-token", "tok"}, {"a", "stop", "-token", "tok"}},
      {{"a", "--", "-token", "tok"}, {"a", "--", "-token", "tok"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Scrubbed(c.in), c.out);
}

}  // namespace
}  // namespace orvel
