#include "check/env_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace orvel {
namespace {

// The forms an admin writes, read as systemd reads an EnvironmentFile=.
TEST(EnvironmentFileTest, ReadsAssignmentsAsTheServiceManagerDoes) {
  const EnvironmentVariables vars = ParseEnvironmentFile(
      "# a comment\n"
      "; another\n"
      "\n"
      "ORVEL_URL=https://192.168.1.1\n"
      "  ORVEL_USER = admin  \n"
      "VANTLE_SERVER=\"https://monitor.example.net\"\n"
      "QUOTED=\"a \\\"b\\\" \\\\c\"\n"
      "SINGLE='x \\y'\n"
      "ORVEL_AGENT_OPTS=-interval 10 \\\n"
      " -timeout 5s\n"
      "EMPTY=\n"
      "not an assignment\n"
      "1BAD=x\n"
      "CRLF=y\r\n"
      "ORVEL_USER=root\n");
  const EnvironmentVariables expected = {
      {"ORVEL_URL", "https://192.168.1.1"},
      {"ORVEL_USER", "root"},  // the last assignment wins
      {"VANTLE_SERVER", "https://monitor.example.net"},
      {"QUOTED", "a \"b\" \\c"},
      {"SINGLE", "x \\y"},
      {"ORVEL_AGENT_OPTS", "-interval 10  -timeout 5s"},
      {"EMPTY", ""},
      {"CRLF", "y"},
  };
  EXPECT_EQ(vars, expected);
}

TEST(EnvironmentFileTest, TheUnitsCommandLineFromTheSettings) {
  EXPECT_EQ(UnitArguments({{"ORVEL_URL", "https://r"},
                           {"ORVEL_USER", "admin"},
                           {"VANTLE_SERVER", "https://s"},
                           {"ORVEL_AGENT_OPTS", " -interval  10\t-test "}}),
            (std::vector<std::string>{"-orvel-url=https://r", "-orvel-user=admin",
                                      "-server=https://s", "-interval", "10", "-test"}));
  // Unset variables become empty values, as ${NAME} does; no words for $NAME.
  EXPECT_EQ(UnitArguments({}),
            (std::vector<std::string>{"-orvel-url=", "-orvel-user=", "-server="}));
}

// The check builds the command line the unit builds: the unit file's own
// ExecStart= must still be the one UnitArguments follows.
TEST(EnvironmentFileTest, ThePackagedUnitStartsTheAgentAsTheCheckAssumes) {
  std::ifstream unit(ORVEL_SOURCE_DIR "/contrib/orvel-agent@.service");
  const std::string text((std::istreambuf_iterator<char>(unit)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.find("\nExecStart=/usr/bin/orvel-agent -orvel-url=${ORVEL_URL} "
                      "-orvel-user=${ORVEL_USER} -server=${VANTLE_SERVER} $ORVEL_AGENT_OPTS\n"),
            std::string::npos);
  EXPECT_NE(text.find("\nEnvironmentFile=/etc/orvel-agent/%i.env\n"), std::string::npos);
  for (const char* credential :
       {"orvel-pwd:/etc/orvel-agent/%i.pwd", "vantle-token:/etc/orvel-agent/%i.token",
        "orvel-ca:/etc/orvel-agent/%i.ca"}) {
    EXPECT_NE(text.find(std::string("\nLoadCredential=") + credential + "\n"), std::string::npos)
        << credential;
  }
}

}  // namespace
}  // namespace orvel
