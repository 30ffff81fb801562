/*
 * Feeds settings texts to the parser and option strings to the splitter and compares whole
 * results, so an extra variable or word fails as surely as a missing one. Refused texts must also
 * leave no variables behind. The last test reads the packaged unit file from the source tree and
 * pins its command line, settings path and credentials, which ties the argument builder to the
 * unit it imitates.
 */
#include "check/env_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace orvel {
namespace {

// Every expectation below is what systemd 252 (252.38-1~deb12u1) handed
// over: the file put in a unit's EnvironmentFile= under a real manager
// (tests/systemd/manager), and the started process's environment and
// arguments recorded as it saw them.
TEST(EnvironmentFileTest, ReadsAssignmentsAsSystemdHandsThemOver) {
  // The lines run on as one file, so a state or blank mark left over from one assignment could
  // show in the next. The last line has no newline, which exercises the store at the end of the
  // text.
  const std::string text =
      "U1=ad\\\"m\\$in\n"
      "Q1=\"dom\\user\"\n"
      "Q2=\"a\"b\"c\"\n"
      "Q3=\"a\\\"b\\\\c\\$d\\`e\\x\"\n"
      "S1='x \\y z'\n"
      "S2='multi\nline'\n"
      "D2=\"multi\nline\"\n"
      "C1=one \\\n  two\n"
      "DQCONT=\"a\\\nb\"\n"
      "SQCONT='a\\\nb'\n"
      "# comment \\\nHIDDEN=1\n"
      "  SP1 = spaced  \n"
      "SP2=  a  b  \n"
      "T1=tab\\tx\n"
      "E1=\n"
      "E2=\"\"\n"
      "Q4= \"x\" y\n"
      "Q5='a'\"b\"\n"
      "U2=a\"b\"\n"
      "U3=a'b\n"
      "U4=\\ lead\n"
      "U5=trail\\ \n"
      ";SEMI=1\n"
      "NOEQ\n"
      "1BAD=x\n"
      "A-B=x\n"
      "CR=y\r\n"
      "CRQ=\"y\"\r\n"
      "DUP=1\n"
      "DUP=2\n"
      "H=a #b\n"
      "X=a\\\\\n"
      "TABS=\ta\tb\t\n"
      "QWS=\"  in  \"  \n"
      "Q6=\"a\" \"b\"\n"
      "Q7=\" a\"b c \n"
      "SQ2=''\n"
      "UT=h\xc3\xa9llo\n"
      "EQ=a=b\n"
      "K1 K2=x\n"
      "LAST=end";
  // The names left out matter too: HIDDEN is swallowed by the continued comment, and NOEQ, 1BAD,
  // A-B and K1 K2 are passed over. In C1 the blank before the backslash and the two after the line
  // end all stay, three in a row; in SQCONT single quotes keep both the backslash and the line
  // end.
  const EnvironmentVariables expected = {
      {"C1", "one   two"},
      {"CR", "y"},
      {"CRQ", "y"},
      {"D2", "multi\nline"},
      {"DQCONT", "ab"},
      {"DUP", "2"},
      {"E1", ""},
      {"E2", ""},
      {"EQ", "a=b"},
      {"H", "a #b"},
      {"LAST", "end"},
      {"Q1", "dom\\user"},
      {"Q2", "ab\"c\""},
      {"Q3", "a\"b\\c$d`e\\x"},
      {"Q4", "xy"},
      {"Q5", "ab"},
      {"Q6", "ab"},
      {"Q7", " ab c"},
      {"QWS", "  in  "},
      {"S1", "x \\y z"},
      {"S2", "multi\nline"},
      {"SP1", "spaced"},
      {"SP2", "a  b"},
      {"SQ2", ""},
      {"SQCONT", "a\\\nb"},
      {"T1", "tabtx"},
      {"TABS", "a\tb"},
      {"U1", "ad\"m$in"},
      {"U2", "a\"b\""},
      {"U3", "a'b"},
      {"U4", " lead"},
      {"U5", "trail "},
      {"UT", "h\xc3\xa9llo"},
      {"X", "a\\"},
  };
  EnvironmentVariables vars;
  std::string err;
  ASSERT_TRUE(ParseEnvironmentFile(text, &vars, &err)) << err;
  EXPECT_EQ(vars, expected);
}

// Under the same manager these files made the unit fail to start ("Failed
// to load environment files: Invalid argument", "Bad message" for the NUL),
// or passed with the values shown.
TEST(EnvironmentFileTest, RefusesWhatSystemdRefusesNamingTheVariable) {
  // Some literals are split after a hex escape because the escape would otherwise take in the hex
  // digit that follows: "\xff" "b" is two bytes, while "\xffb" is a single escape. The NUL case
  // gives its length, since a string built from the bare literal would stop at the NUL.
  struct Case {
    std::string name;
    std::string text;
    std::string refused;  // in the error; "" when the file passes
    EnvironmentVariables passed;
  } cases[] = {
      {"a byte outside UTF-8",
       "A=1\nORVEL_USER=a\xff"
       "b\n",
       "ORVEL_USER",
       {}},
      {"a noncharacter",
       "A=1\nB=a\xef\xbf\xbf"
       "b\n",
       "the value of B is not UTF-8",
       {}},
      {"another noncharacter",
       "A=1\nB=a\xef\xb7\x90"
       "b\n",
       "B",
       {}},
      {"a surrogate",
       "A=1\nB=a\xed\xa0\x80"
       "b\n",
       "B",
       {}},
      {"an overlong form",
       "A=1\nB=a\xc0\xaf"
       "b\n",
       "B",
       {}},
      {"beyond U+10FFFF", "A=1\nB=\xf4\x90\x80\x80\n", "B", {}},
      {"in a quoted value", "A=1\nB='a\xff'\n", "B", {}},
      {"in a name", "A=1\nK\xff=2\n", "name is not UTF-8: \"K\\xff\"", {}},
      {"in a name that is none", "A=1\nK-\xff=2\n", "\"K-\\xff\"", {}},
      {"a NUL byte", std::string("A=1\nB=a\0b\nN=3\n", 15), "a NUL byte in line 2", {}},
      {"in a comment", "A=1\n#\xff\nB=2\n", "", {{"A", "1"}, {"B", "2"}}},
      {"in a line without =", "A=1\n\xff\nB=2\n", "", {{"A", "1"}, {"B", "2"}}},
      {"a byte-order mark first",
       "\xef\xbb\xbf"
       "A=1\nB=2\n",
       "",
       {{"B", "2"}}},
      {"a byte-order mark inside",
       "B=a\xef\xbb\xbf"
       "b\n",
       "",
       {{"B",
         "a\xef\xbb\xbf"
         "b"}}},
      {"controls",
       "B=a\x1b"
       "b\nC=\xc2\x85\n",
       "",
       {{"B",
         "a\x1b"
         "b"},
        {"C", "\xc2\x85"}}},
      {"beyond the first plane", "B=\xf0\x9f\x98\x80\n", "", {{"B", "\xf0\x9f\x98\x80"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvironmentVariables vars;
    std::string err;
    const bool ok = ParseEnvironmentFile(c.text, &vars, &err);
    // Bytes in a comment or in a line without = pass because they never become an assignment. A
    // leading byte-order mark joins the name, which is then no variable name, so A is lost while B
    // stays.
    if (c.refused.empty()) {
      EXPECT_TRUE(ok) << err;
      EXPECT_EQ(vars, c.passed);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_NE(err.find(c.refused), std::string::npos) << err;
      // Each refused text starts with a good A=1, so an empty map shows that assignments already
      // stored are cleared.
      EXPECT_TRUE(vars.empty());
    }
  }
}

// The words that $ORVEL_AGENT_OPTS became in the started process's
// arguments under the same manager.
TEST(EnvironmentFileTest, SplitsAValueIntoWordsAsTheUnitsCommandLineDoes) {
  // In the first value the double blank and the blank at the end add no empty words; only a pair
  // of quotes does, as in the second.
  const struct {
    std::string value;
    std::vector<std::string> words;
  } cases[] = {
      {"-a \"b c\"  d\\ e 'f g' \\x ", {"-a", "b c", "d e", "f g", "x"}},
      {"-atb  \"\" c", {"-atb", "", "c"}},
      {"-a \"b c\" d\\\\e", {"-a", "b c", "d\\e"}},
      {"", {}},
      {" \t ", {}},
      {"-insecure false -interval 30", {"-insecure", "false", "-interval", "30"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(SplitWords(c.value), c.words);
  }
}

TEST(EnvironmentFileTest, TheUnitsCommandLineFromTheSettings) {
  // Runs of blanks and the tab separate words, so the options add three arguments after the three
  // fixed ones.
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
  // A file that cannot be opened also reads as empty text; stopping here keeps that from failing
  // every search below.
  ASSERT_FALSE(text.empty());
  // The newlines at both ends make this match the whole line, so an argument added to the unit
  // fails the test.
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
