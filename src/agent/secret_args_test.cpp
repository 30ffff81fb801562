#include "agent/secret_args.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agent/options.h"
#include "fakes/args_text.h"

namespace orvel {
namespace {

// The parser decides what is a secret; the scrub must follow it in every
// layout it accepts, and never touch anything else.
TEST(ScrubSecretArgumentsTest, HidesExactlyWhatTheParserTookAsSecrets) {
  struct Case {
    std::vector<std::string> in, out;
    std::optional<std::string> pwd, token;  // as parsed; none: the default
  } cases[] = {
      {{"a", "-orvel-pwd", "s3cret", "-token", "tok"},
       {"a", "-orvel-pwd", "xxxxxx", "-token", "xxx"},
       "s3cret",
       "tok"},
      {{"a", "--orvel-pwd=s3cret", "-token=tok"},
       {"a", "--orvel-pwd=xxxxxx", "-token=xxx"},
       "s3cret",
       "tok"},
      {{"a", "--orvel-pwd", "s3cret", "--token", "tok"},
       {"a", "--orvel-pwd", "xxxxxx", "--token", "xxx"},
       "s3cret",
       "tok"},
      // After other options' separate values, as the README writes them.
      {{"a", "-orvel-url", "http://r", "-server", "http://s", "-orvel-pwd", "P", "-token", "T"},
       {"a", "-orvel-url", "http://r", "-server", "http://s", "-orvel-pwd", "x", "-token", "x"},
       "P",
       "T"},
      {{"a", "-interval", "1", "-orvel-pwd=P"},
       {"a", "-interval", "1", "-orvel-pwd=x"},
       "P",
       std::nullopt},
      // After a boolean flag, which takes no value.
      {{"a", "-test", "-token", "T", "-insecure", "-orvel-pwd", "P"},
       {"a", "-test", "-token", "x", "-insecure", "-orvel-pwd", "x"},
       "P",
       "T"},
      // Repeated: every value goes, not only the one that counts.
      {{"a", "-token", "old", "-token=new", "-orvel-pwd", "p1", "--orvel-pwd=p2"},
       {"a", "-token", "xxx", "-token=xxx", "-orvel-pwd", "xx", "--orvel-pwd=xx"},
       "p2",
       "new"},
      // A value that looks like an option is a value; a secret option's name
      // taken as another option's value sets nothing.
      {{"a", "-orvel-user", "-token", "-orvel-pwd", "P"},
       {"a", "-orvel-user", "-token", "-orvel-pwd", "x"},
       "P",
       std::nullopt},
      {{"a", "-token", "-orvel-pwd", "-orvel-pwd", "P"},
       {"a", "-token", "xxxxxxxxxx", "-orvel-pwd", "x"},
       "P",
       "-orvel-pwd"},
      {{"a", "-token=", "-orvel-pwd=a=b"}, {"a", "-token=", "-orvel-pwd=xxx"}, "a=b", ""},
      // The password of user information in either address, and only it.
      {{"a", "-orvel-url", "https://admin:s3cret@r:8443/x", "-server=http://u:pw@s?q=a:b@c"},
       {"a", "-orvel-url", "https://admin:xxxxxx@r:8443/x", "-server=http://u:xx@s?q=a:b@c"},
       std::nullopt,
       std::nullopt},
      {{"a", "--orvel-url=https://admin@r", "-orvel-user", "u:p@h", "-server", "https://s"},
       {"a", "--orvel-url=https://admin@r", "-orvel-user", "u:p@h", "-server", "https://s"},
       std::nullopt,
       std::nullopt},
      // Not options to the parser, so not secrets either.
      {{"a", "-tokenx", "1"}, {"a", "-tokenx", "1"}, std::nullopt, std::nullopt},
      {{"a", "stop", "-token", "tok"}, {"a", "stop", "-token", "tok"}, std::nullopt, std::nullopt},
      {{"a", "--", "-token", "tok"}, {"a", "--", "-token", "tok"}, std::nullopt, std::nullopt},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(fakes::DescribeArgs(c.in));
    OptionRegistry registry;
    std::string stderr_text;
    ParseDetails details;
    const ParseOutcome outcome = ParseCommandLine(c.in, &registry, &stderr_text, &details);
    std::vector<char*> argv;
    for (std::string& a : c.in) argv.push_back(a.data());
    ScrubSecretArguments(details.secret_values, static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(c.in, c.out);
    // -tokenx is no option: the parse fails, and nothing is scrubbed.
    if (outcome != ParseOutcome::kOk) continue;
    EXPECT_EQ(registry.options().OrvelPwd, c.pwd.value_or("tulip"));
    EXPECT_EQ(registry.options().Token, c.token.value_or("481203"));
  }
}

}  // namespace
}  // namespace orvel
