/*
 * Table-driven tests that feed the start-up lookups a made-up environment and compare the
 * resulting secrets, CA path, pins or error text. For the secrets, Apply parses a command line
 * into a fresh registry, runs ApplySecretSources over a World of variables and files, and hands
 * back what the registry then holds. The CA test writes real files into a temporary directory
 * instead, because TrustedCaFromEnvironment takes no file reader. Each case builds its own World,
 * so neither variables nor recorded lookups carry over to the next one.
 */
#include "agent/environment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "agent/agent_messages.h"
#include "fakes/fake_env.h"
#include "fakes/temp_dir.h"
#include "sim/test_certs.h"

namespace orvel {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Two well-formed pins. The tests compare them purely as text, so no key or certificate has to
// match them.
constexpr char kPinA[] = "sha256//dMlWBAQ0J/C+4dDha/pTr9U39zatAHPEzE4cyzqCtdw=";
constexpr char kPinB[] = "sha256//2SmKENGwc1g33EvYXaxkGw887yekfl1TpU8vP1svz/o=";

// Reading succeeded, even when the content is "": that is how a case tells an empty file from a
// missing one.
SmallFile Holding(std::string content) { return {SmallFileStatus::kRead, std::move(content), ""}; }
// The file is there but reading it fails. This differs from kMissing for a credential: a missing
// one counts as no source, while a failed one is an error.
SmallFile Failing(std::string why) { return {SmallFileStatus::kFailed, "", std::move(why)}; }

// The variables and files the agent would find, and what it looked at.
struct World {
  // Also records the name of every variable asked for, which the tests read back through
  // looked_up().
  fakes::FakeEnv env;
  std::map<std::string, SmallFile> files;  // a path not here is missing
  std::vector<std::string> read;

  // The returned function keeps a pointer to this World, so the World must outlive it and stay
  // where it is.
  FileReader Reader() {
    return [this](const std::string& path) {
      read.push_back(path);
      const auto it = files.find(path);
      // The reason given for a missing file must stay the same as in the first case of
      // AFileThatFailsNamesItselfButNeverAContent, which expects it inside the agent's message.
      return it == files.end()
                 ? SmallFile{SmallFileStatus::kMissing, "", "no such file or directory"}
                 : it->second;
    };
  }
};

// When the command line does not parse, pwd and token stay empty and err holds the parser's text.
struct Outcome {
  bool ok = false;
  std::string err, pwd, token;
};

// Calls the overload without a CredentialFiles argument, so a case turns service mode on just by
// setting CREDENTIALS_DIRECTORY in its variables.
Outcome Apply(World* world, const std::vector<std::string>& args) {
  OptionRegistry registry;
  std::string stderr_text;
  ParseDetails details;
  Outcome out;
  // Parsing has to come first: it fills details, from which ApplySecretSources learns which
  // secrets the command line has already set.
  if (ParseCommandLine(args, &registry, &stderr_text, &details) != ParseOutcome::kOk) {
    out.err = stderr_text;
    return out;
  }
  out.ok = ApplySecretSources(details, &registry, world->env.Getenv(), world->Reader(), &out.err);
  // Copied out whether or not the call succeeded, since the registry ends with this function.
  out.pwd = registry.options().OrvelPwd;
  out.token = registry.options().Token;
  return out;
}

// The variables that the secret lookup may ask for. A case need not touch them all, but a lookup
// of any other name fails the test, so a new variable has to be added here too.
const std::set<std::string> kKnownVariables = {
    "ORVEL_PWD",         "ORVEL_PWD_FILE",        "VANTLE_TOKEN",
    "VANTLE_TOKEN_FILE", "CREDENTIALS_DIRECTORY", "ORVEL_INSTANCE",
    "ORVEL_KEEP_RUNNING"};

// Option, then variable, then the file a variable names, then the
// credential; a source that loses is not even read, so a broken one below
// the winner does no harm.
TEST(ApplySecretSourcesTest, TakesTheFirstSourceThatHasEachSecret) {
  // Shared by three cases. The keys are CREDENTIALS_DIRECTORY, a slash and the credential's name:
  // "/c" gives "/c/orvel-pwd". One content ends in a line end and the other does not, so both
  // forms are covered: "cred-pwd\n" has to come out as "cred-pwd".
  const std::map<std::string, SmallFile> credentials = {{"/c/orvel-pwd", Holding("cred-pwd\n")},
                                                        {"/c/vantle-token", Holding("cred-tok")}};
  // The files marked as failing belong to sources that must lose. Were one of them consulted, ok
  // would turn false and the case would fail.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::map<std::string, SmallFile> files;
    std::string pwd, token;
  } cases[] = {
      {"nothing at all: the defaults", {"agent"}, {}, {}, "tulip", "481203"},
      {"credentials",
       {"agent"},
       {{"CREDENTIALS_DIRECTORY", "/c"}},
       credentials,
       "cred-pwd",
       "cred-tok"},
      {"files beat credentials",
       {"agent"},
       {{"CREDENTIALS_DIRECTORY", "/c"},
        {"ORVEL_PWD_FILE", "/s/pwd"},
        {"VANTLE_TOKEN_FILE", "/s/token"}},
       {{"/s/pwd", Holding("file-pwd\r\n")},
        {"/s/token", Holding("file-tok\n")},
        {"/c/orvel-pwd", Failing("permission denied")},
        {"/c/vantle-token", Failing("permission denied")}},
       "file-pwd",
       "file-tok"},
      {"variables beat files",
       {"agent"},
       {{"ORVEL_PWD", "var-pwd"},
        {"VANTLE_TOKEN", "var-tok"},
        {"ORVEL_PWD_FILE", "/s/pwd"},
        {"VANTLE_TOKEN_FILE", "/s/token"},
        {"CREDENTIALS_DIRECTORY", "/c"}},
       {{"/s/pwd", Failing("permission denied")}},
       "var-pwd",
       "var-tok"},
      {"options beat everything",
       {"agent", "-orvel-pwd", "cli-pwd", "-token=cli-tok"},
       {{"ORVEL_PWD", "var-pwd"},
        {"ORVEL_PWD_FILE", "/s/pwd"},
        {"VANTLE_TOKEN_FILE", "/s/token"},
        {"CREDENTIALS_DIRECTORY", "/c"}},
       {{"/s/pwd", Holding("")}, {"/s/token", Failing("permission denied")}},
       "cli-pwd",
       "cli-tok"},
      {"each secret on its own",
       {"agent", "-token", "cli-tok"},
       {{"CREDENTIALS_DIRECTORY", "/c"}},
       credentials,
       "cred-pwd",
       "cli-tok"},
      {"an empty variable still counts",
       {"agent"},
       {{"ORVEL_PWD", ""}, {"ORVEL_PWD_FILE", "/s/pwd"}},
       {{"/s/pwd", Holding("file-pwd")}},
       "",
       "481203"},
      {"an empty file variable names nothing",
       {"agent"},
       {{"ORVEL_PWD_FILE", ""}, {"CREDENTIALS_DIRECTORY", "/c"}},
       credentials,
       "cred-pwd",
       "cred-tok"},
      {"only one final line end goes",
       {"agent"},
       {{"ORVEL_PWD_FILE", "/s/pwd"}, {"VANTLE_TOKEN_FILE", "/s/token"}},
       {{"/s/pwd", Holding(" p w\n\n")}, {"/s/token", Holding("t\r\r\n")}},
       " p w\n",
       "t\r"},
      // As with the variables alone before files were read.
      {"variable password, empty variable token",
       {"agent"},
       {{"ORVEL_PWD", "env-pwd"}, {"VANTLE_TOKEN", ""}},
       {},
       "env-pwd",
       ""},
      {"an empty option still wins",
       {"agent", "-orvel-pwd=", "--token", "t"},
       {{"ORVEL_PWD", "env-pwd"}, {"VANTLE_TOKEN", ""}},
       {},
       "",
       "t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World world{fakes::FakeEnv(c.env), c.files, {}};
    const Outcome out = Apply(&world, c.args);
    EXPECT_TRUE(out.ok) << out.err;
    EXPECT_EQ(out.pwd, c.pwd);
    EXPECT_EQ(out.token, c.token);
    // Checks for names outside the list, not for missing ones, because a winning source may end
    // the search before the later variables are asked for.
    for (const std::string& name : world.env.looked_up()) {
      EXPECT_EQ(kKnownVariables.count(name), 1u) << name;
    }
  }
}

TEST(ApplySecretSourcesTest, AFileThatFailsNamesItselfButNeverAContent) {
  // Paths are expected quoted and escaped: the name /s/a "b" with a newline at its end must show
  // as "/s/a \"b\"\n", which keeps the message on one line. That file holds just "\r\n", so
  // nothing is left once the line end is dropped and it counts as empty. In the last case no
  // variable names the file, so the message says "credential vantle-token" instead.
  struct Case {
    std::map<std::string, std::string> env;
    std::map<std::string, SmallFile> files;
    std::string message;
  } cases[] = {
      {{{"ORVEL_PWD_FILE", "/s/pwd"}},
       {},
       kSecretUnreadable.Format({"ORVEL_PWD_FILE", "\"/s/pwd\"", "no such file or directory"})},
      {{{"ORVEL_PWD_FILE", "/s/pwd"}, {"VANTLE_TOKEN_FILE", "/s/token"}},
       {{"/s/pwd", Holding("pw-Secret")}, {"/s/token", Failing("permission denied")}},
       kSecretUnreadable.Format({"VANTLE_TOKEN_FILE", "\"/s/token\"", "permission denied"})},
      {{{"VANTLE_TOKEN_FILE", "/s/token"}},
       {{"/s/token", Holding("")}},
       kSecretEmpty.Format({"VANTLE_TOKEN_FILE", "\"/s/token\""})},
      {{{"ORVEL_PWD_FILE", "/s/a \"b\"\n"}},
       {{"/s/a \"b\"\n", Holding("\r\n")}},
       kSecretEmpty.Format({"ORVEL_PWD_FILE", "\"/s/a \\\"b\\\"\\n\""})},
      {{{"CREDENTIALS_DIRECTORY", "/c"}, {"ORVEL_PWD", "pw-Secret"}},
       {{"/c/vantle-token", Failing("larger than 4096 bytes")}},
       kSecretUnreadable.Format(
           {"credential vantle-token", "\"/c/vantle-token\"", "larger than 4096 bytes"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    World world{fakes::FakeEnv(c.env), c.files, {}};
    const Outcome out = Apply(&world, {"agent"});
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.err, c.message);
    // The readable passwords in these cases contain "Secret", so finding it would mean that a
    // content leaked. The match is case-sensitive, so "secret" in the wording does no harm.
    EXPECT_THAT(out.err, Not(HasSubstr("Secret")));
  }
}

// Under a service manager a secret that no source gives stops the agent:
// the built-in default would only be refused by the router or the server,
// and nothing would say which file is missing. By hand the defaults stay.
TEST(ApplySecretSourcesTest, AServiceWithoutASecretStopsAndNamesItsFile) {
  // Builds the whole expected message. The file is the one part that varies: /etc/orvel-agent, the
  // instance and ".pwd", so "home" gives /etc/orvel-agent/home.pwd, and NAME stands in when
  // ORVEL_INSTANCE is unset.
  const auto no_password = [](std::string_view file) {
    return kMissingSecret.Format(
        {"router password", "orvel-pwd", "ORVEL_PWD", "ORVEL_PWD_FILE", file});
  };
  // The credential is called vantle-token, but the instance's file ends in plain ".token".
  const auto no_token = [](std::string_view file) {
    return kMissingSecret.Format(
        {"server token", "vantle-token", "VANTLE_TOKEN", "VANTLE_TOKEN_FILE", file});
  };
  // Each case supplies one of the two secrets, so the message can only be about the other. The
  // last two set no CREDENTIALS_DIRECTORY, hence they expect the message that names no unit file.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::map<std::string, SmallFile> files;
    std::string message;
  } cases[] = {
      {"a missing credential, the instance named",
       {"agent"},
       {{"CREDENTIALS_DIRECTORY", "/c"}, {"ORVEL_INSTANCE", "home"}},
       {{"/c/vantle-token", Holding("tok")}},
       no_password("/etc/orvel-agent/home.pwd")},
      {"the unit's blank default, no instance named",
       {"agent"},
       {{"CREDENTIALS_DIRECTORY", "/c"}},
       {{"/c/orvel-pwd", Holding("pwd")}, {"/c/vantle-token", Holding("\n")}},
       no_token("/etc/orvel-agent/NAME.token")},
      {"an empty credential",
       {"agent", "-token", "t"},
       {{"CREDENTIALS_DIRECTORY", "/c"}, {"ORVEL_INSTANCE", "office"}},
       {{"/c/orvel-pwd", Holding("")}},
       no_password("/etc/orvel-agent/office.pwd")},
      // A container's restart policy would otherwise send "tulip" on and on.
      {"the waiting mode never falls back to the built-in password",
       {"agent"},
       {{"ORVEL_KEEP_RUNNING", "1"}, {"VANTLE_TOKEN_FILE", "/s/token"}},
       {{"/s/token", Holding("tok")}},
       kMissingSecretNoDefault.Format({"router password", "ORVEL_PWD", "ORVEL_PWD_FILE"})},
      {"nor to the built-in token",
       {"agent", "-orvel-pwd", "p"},
       {{"ORVEL_KEEP_RUNNING", "true"}},
       {},
       kMissingSecretNoDefault.Format({"server token", "VANTLE_TOKEN", "VANTLE_TOKEN_FILE"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World world{fakes::FakeEnv(c.env), c.files, {}};
    const Outcome out = Apply(&world, c.args);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.err, c.message);
  }
}

// Off, or not a true value: the defaults stand in, as they always did.
TEST(ApplySecretSourcesTest, TheWaitingModeOnlyWhenTrue) {
  // The counterparts, "1" and "true", are covered by the cases above. An unrecognised text such as
  // "yes please" counts as off and is not an error.
  for (const char* value : {"", "0", "false", "yes please"}) {
    SCOPED_TRACE(value);
    World world{
        fakes::FakeEnv(std::map<std::string, std::string>{{"ORVEL_KEEP_RUNNING", value}}), {}, {}};
    const Outcome out = Apply(&world, {"agent"});
    EXPECT_TRUE(out.ok) << out.err;
    EXPECT_EQ(out.pwd, "tulip");
  }
}

TEST(TrustedCaFromEnvironmentTest, TheVariableBeforeTheCredential) {
  fakes::TempDir dir("ca-file");
  std::string err;
  const auto ca = sim::TestCert::Create(&err);
  ASSERT_TRUE(ca) << err;
  // A reference into the certificate object, so ca must stay alive as long as pem is used.
  const std::string& pem = ca->cert_path();
  // A file that can be read but holds no certificate. It and the absent file must both be refused,
  // with the same start of the message.
  const std::string junk = dir.path() + "/junk";
  ASSERT_TRUE(WriteWholeFile(junk, "not a certificate at all", &err)) << err;
  const std::string credential_dir = dir.path() + "/cred";
  std::filesystem::create_directory(credential_dir);
  ASSERT_TRUE(WriteWholeFile(credential_dir + "/orvel-ca", ca->CertPem(), &err)) << err;
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    bool ok;
    std::string ca_file;  // or the message's start
  } cases[] = {
      {"neither", {}, true, ""},
      {"the variable", {{"ORVEL_CA_FILE", pem}}, true, pem},
      {"the credential",
       {{"CREDENTIALS_DIRECTORY", credential_dir}},
       true,
       credential_dir + "/orvel-ca"},
      {"both: the variable wins",
       {{"ORVEL_CA_FILE", pem}, {"CREDENTIALS_DIRECTORY", credential_dir}},
       true,
       pem},
      {"no certificate", {{"ORVEL_CA_FILE", junk}}, false, std::string(kCaFileUnusable.Prefix())},
      {"no file",
       {{"ORVEL_CA_FILE", dir.path() + "/none"}},
       false,
       std::string(kCaFileUnusable.Prefix())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World world{fakes::FakeEnv(c.env), {}, {}};
    // A value no case expects, so that the case without any source proves that the path is cleared
    // rather than left alone.
    std::string ca_file = "stale";
    // One lookup serves both calls, so the credential directory and ORVEL_CA_FILE come from the
    // same variables.
    const auto getenv = world.env.Getenv();
    EXPECT_EQ(TrustedCaFromEnvironment(getenv, ServiceCredentials(getenv), &ca_file, &err), c.ok)
        << err;
    if (c.ok) {
      EXPECT_EQ(ca_file, c.ca_file);
    } else {
      // For a failing case ca_file holds the fixed start of the message; what follows it may vary
      // and is not compared.
      EXPECT_THAT(err, ::testing::StartsWith(c.ca_file));
    }
  }
}

// Blanks around a pin are dropped and the pins rejoined with a bare ";": " A ;\tB " becomes "A;B".
// An empty variable means no pins, but a ";" after the last pin leaves an empty entry, which is an
// error. So is a file's path, since the variable takes the pins themselves.
TEST(RouterPinsFromEnvironmentTest, UnsetEmptyValidOrAnError) {
  struct Case {
    std::map<std::string, std::string> env;
    bool ok;
    std::string pins;  // or the start of the message
  } cases[] = {
      {{}, true, ""},
      {{{"ORVEL_ROUTER_PIN", ""}}, true, ""},
      {{{"ORVEL_ROUTER_PIN", kPinA}}, true, kPinA},
      {{{"ORVEL_ROUTER_PIN", std::string(" ") + kPinA + " ;\t" + kPinB + " "}},
       true,
       std::string(kPinA) + ";" + kPinB},
      {{{"ORVEL_ROUTER_PIN", "/etc/orvel-agent/router.pem"}},
       false,
       std::string(kRouterPinMalformed.Prefix())},
      {{{"ORVEL_ROUTER_PIN", std::string(kPinA) + ";"}},
       false,
       std::string(kRouterPinMalformed.Prefix())},
  };
  for (const Case& c : cases) {
    World world{fakes::FakeEnv(c.env), {}, {}};
    // Must be overwritten with "" when the variable is unset or empty.
    std::string pins = "stale", err;
    EXPECT_EQ(RouterPinsFromEnvironment(world.env.Getenv(), &pins, &err), c.ok) << c.pins;
    if (c.ok) {
      EXPECT_EQ(pins, c.pins);
    } else {
      EXPECT_THAT(err, ::testing::StartsWith(c.pins));
    }
    // Equality, stricter than the check for the secrets: the variable must be asked for in every
    // case, and no other may be.
    EXPECT_EQ(world.env.looked_up(), std::set<std::string>{"ORVEL_ROUTER_PIN"});
  }
}

}  // namespace
}  // namespace orvel
