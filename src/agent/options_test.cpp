#include "agent/options.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "fakes/args_text.h"

namespace orvel {
namespace {

// Everything after the header line, byte for byte.
constexpr std::string_view kListingBody =
    "  -info-interval int\n"
    "    \t基础信息上报间隔(分钟) (default 1)\n"
    "  -insecure\n"
    "    \t忽略SSL证书验证\n"
    "  -interval float\n"
    "    \tWS上报间隔(秒) (default 5)\n"
    "  -orvel-pwd string\n"
    "    \tOrvel密码 (default \"tulip\")\n"
    "  -orvel-url string\n"
    "    \tOrvel路由器地址 (default \"https://192.168.1.1\")\n"
    "  -orvel-user string\n"
    "    \tOrvel用户名 (default \"admin\")\n"
    "  -server string\n"
    "    \tVantle服务器地址 (default \"https://192.168.1.100\")\n"
    "  -test\n"
    "    \t测试模式\n"
    "  -timeout duration\n"
    "    \tAPI超时时间 (default 10s)\n"
    "  -token string\n"
    "    \tVantle Token (default \"481203\")\n";

// The header carries the same program name that the table test puts in argv[0]; the two must
// change together or each help and error row fails. Tests that use another name build their text
// from kListingBody instead.
const std::string kListing = "Usage of orvel-agent:\n" + std::string(kListingBody);

// One row of the table. Rows fill the members by position, so reordering them, or adding one
// anywhere but at the end, changes what the existing rows mean.
struct ParseCase {
  std::vector<std::string> args;  // after the program name
  // Also selects which standard-error text the test expects.
  ParseOutcome outcome;
  std::string message;  // the error line without its newline; only for kError
  // Names left out are not checked, and an empty list checks no value at all, as in the rows for
  // help and errors.
  std::vector<std::pair<std::string, std::string>> values;  // name -> ValueText afterwards
};

// Needs no state of its own: the registry is created inside the test body, so options set by one
// row cannot reach the next.
class ParseCommandLineCases : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseCommandLineCases, OutcomeStderrAndValues) {
  const ParseCase& c = GetParam();
  // Attaches the arguments to any failure below, since the assertions are the same for all rows
  // and would not tell which one failed.
  SCOPED_TRACE(fakes::DescribeArgs(c.args));
  std::vector<std::string> argv = {"orvel-agent"};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  OptionRegistry registry;
  // Starts out filled so that a kOk row, which expects an empty string, fails if the parser does
  // not clear old text.
  std::string stderr_text = "stale";
  // The details argument keeps its nullptr default, so these rows say nothing about the spans of
  // secret values or the list of given names.
  const ParseOutcome outcome = ParseCommandLine(argv, &registry, &stderr_text);
  EXPECT_EQ(outcome, c.outcome);
  // Switches on the expected outcome, not the actual one. When the two differ, the text is still
  // compared with what the row asked for, and the failure shows the message that was really
  // produced.
  switch (c.outcome) {
    case ParseOutcome::kOk:
      EXPECT_EQ(stderr_text, "");
      break;
    case ParseOutcome::kHelp:
      EXPECT_EQ(stderr_text, kListing);
      break;
    case ParseOutcome::kError:
      EXPECT_EQ(stderr_text, c.message + "\n" + kListing);
      break;
  }
  for (const auto& [name, want] : c.values) {
    // Compares an optional with a string: a misspelled name in a row yields nullopt and fails
    // instead of being passed over.
    EXPECT_EQ(registry.ValueText(name), want) << name;
  }
}

// Twenty digits, one more than the largest int64 has, so the text is a well-formed integer that
// must fail with "value out of range" and not "parse error". The parentheses matter: braces would
// build a string of two characters.
const std::string kTwentyNines(20, '9');

// Expected values are the registry's own text, not the input, so "010" is read as octal and
// expected as "8". Several rows sit right at a limit. An interval of 9223372036.856 is about
// 9223372036856 ms, above the largest period of 9223372036854 ms, while 9223372036 passes. For
// info-interval, 153722867280912930 * 60 = 9223372036854775800 fits int64, and one minute more
// does not. In the row "-test false -insecure" the word "false" is no option, so parsing stops
// there: test is true and insecure keeps its default.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseCommandLineCases,
    ::testing::Values(
        // No arguments: every default.
        ParseCase{{},
                  ParseOutcome::kOk,
                  "",
                  {{"orvel-url", "https://192.168.1.1"},
                   {"orvel-user", "admin"},
                   {"orvel-pwd", "tulip"},
                   {"timeout", "10s"},
                   {"server", "https://192.168.1.100"},
                   {"token", "481203"},
                   {"interval", "5"},
                   {"info-interval", "1"},
                   {"insecure", "false"},
                   {"test", "false"}}},

        // Help in every spelling, also after other options.
        ParseCase{{"-h"}, ParseOutcome::kHelp, "", {}},
        ParseCase{{"-help"}, ParseOutcome::kHelp, "", {}},
        ParseCase{{"--help"}, ParseOutcome::kHelp, "", {}},
        ParseCase{{"-help=1"}, ParseOutcome::kHelp, "", {}},
        ParseCase{{"-h=x"}, ParseOutcome::kHelp, "", {}},
        ParseCase{{"-test", "-h"}, ParseOutcome::kHelp, "", {}},
        ParseCase{{"-h", "-x"}, ParseOutcome::kHelp, "", {}},
        ParseCase{{"-x", "-h"}, ParseOutcome::kError, "flag provided but not defined: -x", {}},
        ParseCase{{"-Help"}, ParseOutcome::kError, "flag provided but not defined: -Help", {}},

        // Durations.
        ParseCase{{"-timeout", "10"},
                  ParseOutcome::kError,
                  "invalid value \"10\" for flag -timeout: parse error",
                  {}},
        ParseCase{{"-timeout=1m30s"}, ParseOutcome::kOk, "", {{"timeout", "1m30s"}}},
        ParseCase{{"--timeout", "250ms"}, ParseOutcome::kOk, "", {{"timeout", "250ms"}}},
        ParseCase{{"-timeout", "0"}, ParseOutcome::kOk, "", {{"timeout", "0s"}}},
        ParseCase{{"-timeout", "十秒"},
                  ParseOutcome::kError,
                  "invalid value \"十秒\" for flag -timeout: parse error",
                  {}},

        // Doubles, and the interval's tick-period check.
        ParseCase{{"-interval="},
                  ParseOutcome::kError,
                  "invalid value \"\" for flag -interval: parse error",
                  {}},
        ParseCase{{"-interval", "2.5"}, ParseOutcome::kOk, "", {{"interval", "2.5"}}},
        ParseCase{{"-interval", "1e1"}, ParseOutcome::kOk, "", {{"interval", "10"}}},
        ParseCase{{"-interval", "0x1p-2"}, ParseOutcome::kOk, "", {{"interval", "0.25"}}},
        ParseCase{{"-interval", "0.001"}, ParseOutcome::kOk, "", {{"interval", "0.001"}}},
        ParseCase{{"-interval", "9223372036"}, ParseOutcome::kOk, "", {{"interval", "9223372036"}}},
        ParseCase{{"-interval", "1e400"},
                  ParseOutcome::kError,
                  "invalid value \"1e400\" for flag -interval: value out of range",
                  {}},
        ParseCase{{"-interval", "0"},
                  ParseOutcome::kError,
                  "invalid value \"0\" for flag -interval: value out of range",
                  {}},
        ParseCase{{"-interval", "0.0009"},
                  ParseOutcome::kError,
                  "invalid value \"0.0009\" for flag -interval: value out of range",
                  {}},
        ParseCase{{"-interval", "-5"},  // the next argument is a value, hyphen or not
                  ParseOutcome::kError,
                  "invalid value \"-5\" for flag -interval: value out of range",
                  {}},
        ParseCase{{"-interval", "NaN"},
                  ParseOutcome::kError,
                  "invalid value \"NaN\" for flag -interval: value out of range",
                  {}},
        ParseCase{{"-interval", "inf"},
                  ParseOutcome::kError,
                  "invalid value \"inf\" for flag -interval: value out of range",
                  {}},
        ParseCase{{"-interval", "9223372036.856"},
                  ParseOutcome::kError,
                  "invalid value \"9223372036.856\" for flag -interval: value out of range",
                  {}},
        // The check runs where the option stands, so it is the first error.
        ParseCase{{"-interval", "0", "-x"},
                  ParseOutcome::kError,
                  "invalid value \"0\" for flag -interval: value out of range",
                  {}},
        ParseCase{{"-interval", "1\n"},
                  ParseOutcome::kError,
                  "invalid value \"1\\n\" for flag -interval: parse error",
                  {}},

        // Integers, and the info-interval's seconds check.
        ParseCase{{"-info-interval", "010"}, ParseOutcome::kOk, "", {{"info-interval", "8"}}},
        ParseCase{{"-info-interval", "0x10"}, ParseOutcome::kOk, "", {{"info-interval", "16"}}},
        ParseCase{{"-info-interval", "1_000"}, ParseOutcome::kOk, "", {{"info-interval", "1000"}}},
        ParseCase{{"-info-interval", "0"}, ParseOutcome::kOk, "", {{"info-interval", "0"}}},
        ParseCase{{"-info-interval", "1.5"},
                  ParseOutcome::kError,
                  "invalid value \"1.5\" for flag -info-interval: parse error",
                  {}},
        ParseCase{{"-info-interval", "08"},
                  ParseOutcome::kError,
                  "invalid value \"08\" for flag -info-interval: parse error",
                  {}},
        ParseCase{
            {"-info-interval", kTwentyNines},
            ParseOutcome::kError,
            "invalid value \"" + kTwentyNines + "\" for flag -info-interval: value out of range",
            {}},
        ParseCase{{"-info-interval", "153722867280912930"},
                  ParseOutcome::kOk,
                  "",
                  {{"info-interval", "153722867280912930"}}},
        ParseCase{{"-info-interval", "-153722867280912930"},
                  ParseOutcome::kOk,
                  "",
                  {{"info-interval", "-153722867280912930"}}},
        ParseCase{
            {"-info-interval", "153722867280912931"},
            ParseOutcome::kError,
            "invalid value \"153722867280912931\" for flag -info-interval: value out of range",
            {}},
        ParseCase{{"-info-interval", "-153722867280912931"},
                  ParseOutcome::kError,
                  "invalid value \"-153722867280912931\" for flag -info-interval: value out of "
                  "range",
                  {}},

        // Booleans never take the next argument.
        ParseCase{{"-test=yes"},
                  ParseOutcome::kError,
                  "invalid boolean value \"yes\" for -test: parse error",
                  {}},
        ParseCase{{"-test="},
                  ParseOutcome::kError,
                  "invalid boolean value \"\" for -test: parse error",
                  {}},
        ParseCase{{"-test", "false", "-insecure"},
                  ParseOutcome::kOk,
                  "",
                  {{"test", "true"}, {"insecure", "false"}}},
        ParseCase{{"--insecure", "-test=True"},
                  ParseOutcome::kOk,
                  "",
                  {{"test", "true"}, {"insecure", "true"}}},
        ParseCase{{"-test", "-test=F"}, ParseOutcome::kOk, "", {{"test", "false"}}},

        // Text values.
        ParseCase{{"-server"}, ParseOutcome::kError, "flag needs an argument: -server", {}},
        ParseCase{{"-token="}, ParseOutcome::kOk, "", {{"token", ""}}},
        ParseCase{{"-token=a=b"}, ParseOutcome::kOk, "", {{"token", "a=b"}}},
        ParseCase{
            {"-token", "-test"}, ParseOutcome::kOk, "", {{"token", "-test"}, {"test", "false"}}},
        ParseCase{{"-token", "1", "--token", "2"}, ParseOutcome::kOk, "", {{"token", "2"}}},

        // Names and syntax.
        ParseCase{{"-Test"}, ParseOutcome::kError, "flag provided but not defined: -Test", {}},
        ParseCase{{"--nope=1"}, ParseOutcome::kError, "flag provided but not defined: -nope", {}},
        ParseCase{{"-x=1", "-y"}, ParseOutcome::kError, "flag provided but not defined: -x", {}},
        ParseCase{{"---x"}, ParseOutcome::kError, "bad flag syntax: ---x", {}},
        ParseCase{{"-=x"}, ParseOutcome::kError, "bad flag syntax: -=x", {}},

        // A rejected value that sets a secret shows the secret masked.
        ParseCase{{"-interval", "-token=SECRET"},
                  ParseOutcome::kError,
                  "invalid value \"-token=******\" for flag -interval: parse error",
                  {}},
        ParseCase{{"-timeout=--orvel-pwd=a b=c"},
                  ParseOutcome::kError,
                  "invalid value \"--orvel-pwd=******\" for flag -timeout: parse error",
                  {}},
        ParseCase{{"-test=-token="},
                  ParseOutcome::kError,
                  "invalid boolean value \"-token=******\" for -test: parse error",
                  {}},
        ParseCase{{"-interval", "-tokens=1"},
                  ParseOutcome::kError,
                  "invalid value \"-tokens=1\" for flag -interval: parse error",
                  {}},
        ParseCase{{"-interval", "---token=1"},
                  ParseOutcome::kError,
                  "invalid value \"---token=1\" for flag -interval: parse error",
                  {}},
        ParseCase{{"--=x"}, ParseOutcome::kError, "bad flag syntax: --=x", {}},

        // Where parsing stops; what follows is ignored, however wrong.
        ParseCase{{"run", "-test"}, ParseOutcome::kOk, "", {{"test", "false"}}},
        ParseCase{{"-insecure", "-", "-test"},
                  ParseOutcome::kOk,
                  "",
                  {{"insecure", "true"}, {"test", "false"}}},
        ParseCase{{"-insecure", "--", "-test", "-x"},
                  ParseOutcome::kOk,
                  "",
                  {{"insecure", "true"}, {"test", "false"}}},
        ParseCase{{"-test", "", "-x"}, ParseOutcome::kOk, "", {{"test", "true"}}}));

// Reads the typed members directly. ValueText goes through the same member pointer as Set, so an
// option registered with the wrong member of the right type would still read back correctly there.
// The arguments mix the "=value" form with values in the next argument, and the password contains
// a space to show that an argument is not split.
TEST(ParseCommandLineTest, EveryOptionReachesItsField) {
  OptionRegistry registry;
  std::string stderr_text;
  // Stops the test on failure, since the fields below would then be only partly filled; the
  // parser's message is printed to explain why.
  ASSERT_EQ(
      ParseCommandLine({"agent", "-orvel-url", "http://127.0.0.1:1", "-orvel-user=u", "-orvel-pwd",
                        "p w", "-timeout", "1.5s", "-server", "http://127.0.0.1:2", "-token", "tk",
                        "-interval", "0.25", "-info-interval", "0b11", "-insecure", "-test=1"},
                       &registry, &stderr_text),
      ParseOutcome::kOk)
      << stderr_text;
  const Options& o = registry.options();
  EXPECT_EQ(o.OrvelURL, "http://127.0.0.1:1");
  EXPECT_EQ(o.OrvelUser, "u");
  EXPECT_EQ(o.OrvelPwd, "p w");
  EXPECT_EQ(o.Timeout, std::chrono::milliseconds(1500));
  EXPECT_EQ(o.Server, "http://127.0.0.1:2");
  EXPECT_EQ(o.Token, "tk");
  // Exact comparison works because 0.25 has an exact binary form.
  EXPECT_EQ(o.Interval, 0.25);
  // The argument was "0b11", binary for 3.
  EXPECT_EQ(o.InfoInterval, 3);
  EXPECT_TRUE(o.Insecure);
  EXPECT_TRUE(o.Test);
  // Given as "1" but read back as "true": the text is made from the stored value, and the original
  // spelling is not kept.
  EXPECT_EQ(registry.ValueText("test"), "true");
  EXPECT_EQ(registry.ValueText("timeout"), "1.5s");
}

// Where the words the agent would not use begin, for the check to name them.
TEST(ParseCommandLineTest, SaysWhereTheOptionsEnd) {
  const struct {
    std::vector<std::string> args;
    size_t unused_from;
  } cases[] = {
      {{"agent"}, 1},
      {{}, 0},
      {{"agent", "-interval", "10", "-insecure"}, 4},
      {{"agent", "-insecure", "false", "-interval", "30"}, 2},
      {{"agent", "-interval", "10", "30", "-timeout", "3s"}, 3},
      {{"agent", "-insecure=false", "-interval", "30"}, 4},
      {{"agent", "-test", "--", "-x"}, 3},
      {{"agent", "-test", "--"}, 3},
      {{"agent", "-test", "-", "-x"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    OptionRegistry registry;
    std::string stderr_text;
    ParseDetails details;
    ASSERT_EQ(ParseCommandLine(c.args, &registry, &stderr_text, &details), ParseOutcome::kOk);
    EXPECT_EQ(details.unused_from, c.unused_from);
  }
}

// A path with a slash and a space must appear unquoted and unchanged in the header.
TEST(ParseCommandLineTest, ProgramNameIsCopiedIntoTheListing) {
  OptionRegistry registry;
  std::string stderr_text;
  EXPECT_EQ(ParseCommandLine({"./bin/orvel agent", "-help"}, &registry, &stderr_text),
            ParseOutcome::kHelp);
  EXPECT_EQ(stderr_text, "Usage of ./bin/orvel agent:\n" + std::string(kListingBody));
  // The name is an argument of the listing and not part of the registry, so the same registry can
  // be listed under another one.
  EXPECT_EQ(UsageListing(registry, "x"), "Usage of x:\n" + std::string(kListingBody));
}

// With no arguments there is no args[0] to read. The parser uses an empty program name, and its
// loop, which starts at index 1, does not run. The old text must still be cleared.
TEST(ParseCommandLineTest, EmptyArgumentVectorKeepsDefaults) {
  OptionRegistry registry;
  std::string stderr_text = "stale";
  EXPECT_EQ(ParseCommandLine({}, &registry, &stderr_text), ParseOutcome::kOk);
  EXPECT_EQ(stderr_text, "");
  EXPECT_EQ(registry.options().Interval, 5);
}

// By the time "-x" fails, the token, the interval of 2 and test have already been stored. The
// listing must still show an interval of 5 and no default for test, because it uses the texts
// captured at registration.
TEST(ParseCommandLineTest, ListingShowsDefaultsNotCurrentValues) {
  OptionRegistry registry;
  std::string stderr_text;
  ASSERT_EQ(ParseCommandLine({"orvel-agent", "-token", "new", "-interval", "2", "-test", "-x"},
                             &registry, &stderr_text),
            ParseOutcome::kError);
  EXPECT_EQ(stderr_text, "flag provided but not defined: -x\n" + kListing);
}

TEST(OptionRegistryTest, ValueTextAndSet) {
  OptionRegistry registry;
  EXPECT_EQ(registry.ValueText("test"), "false");
  // An unknown name gives nullopt, which differs from an option whose text is empty. The next
  // check shows that names are case-sensitive.
  EXPECT_EQ(registry.ValueText("nope"), std::nullopt);
  EXPECT_EQ(registry.ValueText("Test"), std::nullopt);

  std::string reason;
  EXPECT_TRUE(registry.Set("test", "t", &reason));
  EXPECT_EQ(registry.ValueText("test"), "true");
  EXPECT_TRUE(registry.Set("timeout", "90m", &reason));
  // Durations are printed in a normalized form, so the 90 minutes set above come back as hours,
  // minutes and seconds.
  EXPECT_EQ(registry.ValueText("timeout"), "1h30m0s");

  // A rejected value leaves the old one in place.
  EXPECT_FALSE(registry.Set("interval", "0", &reason));
  EXPECT_EQ(reason, "value out of range");
  EXPECT_FALSE(registry.Set("info-interval", "x", &reason));
  EXPECT_EQ(reason, "parse error");
  // An unknown name is reported by the return value, so callers need not look it up first.
  EXPECT_FALSE(registry.Set("nope", "1", &reason));
  // Interval and InfoInterval still hold their defaults after the rejected calls, while Timeout
  // keeps the value from the successful Set and is not reset by later failures.
  EXPECT_EQ(registry.options().Interval, 5);
  EXPECT_EQ(registry.options().InfoInterval, 1);
  EXPECT_EQ(registry.options().Timeout, std::chrono::minutes(90));
}

// Registration order differs from the listing, which sorts by name. Here the default texts are the
// raw ones: strings carry no quotes, and "false" is present although the listing leaves it out.
// The registry is const, so this uses only its read access.
TEST(OptionRegistryTest, RegisteredInTableOrderWithDefaultTexts) {
  const OptionRegistry registry;
  std::vector<std::string> got;
  for (const OptionInfo& info : registry.list()) {
    got.push_back(std::string(info.name) + "=" + info.default_text);
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     "orvel-url=https://192.168.1.1", "orvel-user=admin", "orvel-pwd=tulip",
                     "timeout=10s", "server=https://192.168.1.100", "token=481203", "interval=5",
                     "info-interval=1", "insecure=false", "test=false"}));
}

TEST(TickPeriodTest, TruncatesAndRejectsUnusablePeriods) {
  // Pairs of an interval in seconds and the expected milliseconds, where 0 means the interval is
  // refused. Fractions are cut, not rounded: 0.0015 s is 1.5 ms and gives 1, but 0.0009 s is 0.9
  // ms, below the minimum of 1. Negative values fail that same lower bound, and NaN fails it
  // because comparisons with NaN are false. 1e300 and positive infinity fail the upper bound
  // before the conversion to int64, which would be undefined for them.
  const std::vector<std::pair<double, int64_t>> cases = {
      {5, 5000},
      {2.5, 2500},
      {0.0015, 1},
      {1.005, 1004},  // 1000 * 1.005 is 1004.9999999999999
      {0.001, 1},
      {9223372036, 9223372036000},
      {0.0009, 0},
      {0, 0},
      {-1, 0},
      {9223372037, 0},  // its nanoseconds overflow int64
      {1e300, 0},
      {std::numeric_limits<double>::infinity(), 0},
      {-std::numeric_limits<double>::infinity(), 0},
      {std::nan(""), 0},
  };
  for (const auto& [interval, want] : cases) {
    // Prints the interval on failure, since the loop runs all cases through this one line.
    EXPECT_EQ(TickPeriod(interval).count(), want) << interval;
  }
}

}  // namespace
}  // namespace orvel
