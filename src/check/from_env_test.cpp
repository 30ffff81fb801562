/*
 * Checks the command line that a container's variables and own arguments become, the list of
 * addresses left empty, and the line that refuses to start. The ContainerCommand tests hand it a
 * map of variables through LookupIn instead of the process's environment, so they neither read nor
 * change the real one. The first test also compares the result with UnitArguments over the same
 * variables, which ties the container's arguments to the unit's.
 */
#include "check/from_env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "check/env_file.h"

namespace orvel {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The returned function refers to `vars` and its results point into the map's strings, so the map
// must outlive both. As with std::getenv, an absent name gives nullptr and a name set to "" gives
// an empty string.
EnvLookup LookupIn(const std::map<std::string, std::string>& vars) {
  return [&vars](const char* name) -> const char* {
    const auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  };
}

// With every variable given, the arguments are the unit's, word for word,
// and the container's own arguments follow them, so they override.
TEST(ContainerCommandTest, BuildsTheUnitsArgumentsThenTheContainersOwn) {
  // The options hold a leading and a trailing blank and a tab: they must split into exactly four
  // words, with no empty one. ORVEL_PWD must not appear in the arguments at all.
  const std::map<std::string, std::string> vars = {
      {"ORVEL_URL", "https://10.1.1.1"},
      {"ORVEL_USER", "admin"},
      {"VANTLE_SERVER", "https://monitor.example.net"},
      {"ORVEL_AGENT_OPTS", " -interval 10\t-timeout 5s "},
      {"ORVEL_PWD", "not an argument"},
  };
  const FromEnvCommand c = ContainerCommand(LookupIn(vars), {"-insecure", "-interval=3"});
  EXPECT_THAT(c.args, ElementsAre("-orvel-url=https://10.1.1.1", "-orvel-user=admin",
                                  "-server=https://monitor.example.net", "-interval", "10",
                                  "-timeout", "5s", "-insecure", "-interval=3"));
  EXPECT_TRUE(c.missing.empty());

  EnvironmentVariables as_env_file(vars.begin(), vars.end());
  std::vector<std::string> unit = UnitArguments(as_env_file);
  unit.insert(unit.end(), {"-insecure", "-interval=3"});
  EXPECT_EQ(c.args, unit);
}

// An address left empty would start the agent with its built-in default, a
// private LAN address: those are refused, wherever the address would have
// come from.
TEST(ContainerCommandTest, NamesEveryAddressThatIsLeftEmpty) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    std::vector<std::string> extra;
    std::vector<std::string> missing;
  };
  const std::vector<Case> cases = {
      {"nothing set", {}, {}, {"ORVEL_URL", "VANTLE_SERVER"}},
      {"only the user", {{"ORVEL_USER", "admin"}}, {}, {"ORVEL_URL", "VANTLE_SERVER"}},
      {"no server", {{"ORVEL_URL", "https://r"}}, {}, {"VANTLE_SERVER"}},
      {"no router", {{"VANTLE_SERVER", "https://s"}}, {}, {"ORVEL_URL"}},
      {"set but empty", {{"ORVEL_URL", ""}, {"VANTLE_SERVER", "https://s"}}, {}, {"ORVEL_URL"}},
      {"router in the options",
       {{"VANTLE_SERVER", "https://s"}, {"ORVEL_AGENT_OPTS", "-orvel-url https://r"}},
       {},
       {}},
      {"both as arguments", {}, {"--orvel-url=https://r", "-server", "https://s"}, {}},
      {"emptied by an argument",
       {{"ORVEL_URL", "https://r"}, {"VANTLE_SERVER", "https://s"}},
       {"-server="},
       {"VANTLE_SERVER"}},
      {"an option with a longer name is another option",
       {{"ORVEL_URL", "https://r"}, {"ORVEL_AGENT_OPTS", "-server-x=https://s"}},
       {},
       {"VANTLE_SERVER"}},
      {"a value without its option",
       {{"ORVEL_URL", "https://r"}},
       {"https://s"},
       {"VANTLE_SERVER"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ContainerCommand(LookupIn(c.vars), c.extra).missing, c.missing) << c.name;
  }
}

TEST(ContainerCommandTest, LastOptionValueReadsTheAgentsOptionForms) {
  const std::vector<std::string> args = {"-server=a",  "--server", "b",        "-serverx=c",
                                         "--server=d", "--",       "-server=e"};
  // "b" replaces "a" and "d" replaces "b"; -serverx is another name, and the lone "--" ends the
  // options before "e".
  EXPECT_EQ(LastOptionValue(args, "server"), "d");
  // An option without a value at the end is present but empty, which differs from the nullopt of
  // an absent one.
  EXPECT_EQ(LastOptionValue({"-server"}, "server"), "");
  EXPECT_EQ(LastOptionValue({"-orvel-url=x"}, "server"), std::nullopt);
  // The word after a bare option is its value even when it looks like an option.
  EXPECT_EQ(LastOptionValue({"-server", "-orvel-url=x"}, "server"), "-orvel-url=x");
}

TEST(ContainerCommandTest, TheRefusalNamesWhatIsMissingAndTheWait) {
  const std::string both = MissingAddressesLine({"ORVEL_URL", "VANTLE_SERVER"}, false);
  EXPECT_THAT(both, HasSubstr("ORVEL_URL (the router's address) and VANTLE_SERVER (the monitoring "
                              "server's address) are not set"));
  EXPECT_THAT(both, Not(HasSubstr("waiting")));
  const std::string one = MissingAddressesLine({"VANTLE_SERVER"}, true);
  EXPECT_THAT(one, HasSubstr("VANTLE_SERVER (the monitoring server's address) is not set"));
  EXPECT_THAT(one, Not(HasSubstr("ORVEL_URL")));
  EXPECT_THAT(one, HasSubstr("waiting until stopped"));
}

}  // namespace
}  // namespace orvel
