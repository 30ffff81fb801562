#include "check/setup_rules.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "agent/options.h"
#include "check/env_file.h"
#include "check/instance.h"
#include "fakes/child_process.h"
#include "fakes/doc_section.h"
#include "fakes/temp_dir.h"

namespace orvel {
namespace {

using namespace std::chrono_literals;

constexpr char kScript[] = "contrib/orvel-agent-setup";
constexpr char kBegin[] = "# ---- the shared rules: generated from the C++ ----\n";
constexpr char kEnd[] = "# ---- end of the shared rules ----\n";
constexpr char kLastLine[] = "main \"$@\"\n";

// The setup restates no rule of the agent or the check by hand: its block is
// the code's, and a rule changed in the C++ shows here until the script says
// the same. ORVEL_UPDATE_DOCS=1 writes it.
TEST(SetupRulesTest, TheSetupHoldsTheRulesAsTheCodeHasThem) {
  const std::string block = SetupRulesBlock();
  EXPECT_EQ(fakes::GeneratedSection(kScript, kBegin, kEnd, block), block);
}

// Runs the setup's function `function` once for each of `inputs`, in the
// locale `locale`, with the script's functions defined but its flow not run
// (it runs only on the last line); each result is the function's status, a
// tab and its output.
std::vector<std::string> RunSetupFunction(const std::string& function,
                                          const std::vector<std::string>& inputs,
                                          const std::string& locale = "C.UTF-8") {
  std::ifstream in(std::string(ORVEL_SOURCE_DIR) + "/" + kScript, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!text.ends_with(std::string("\n") + kLastLine)) {
    ADD_FAILURE() << "the setup's flow does not run on its last line alone: " << kLastLine;
    return std::vector<std::string>(inputs.size());
  }
  text.resize(text.size() - std::string(kLastLine).size());
  const fakes::TempDir dir("setup-rules");
  const std::string functions = dir.path() + "/functions";
  std::ofstream(functions, std::ios::binary) << text;

  std::vector<std::string> argv = {
      "/bin/bash",
      "-c",
      "source \"$1\"; function=$2; shift 2; for v; do out=$(\"$function\" \"$v\"); "
      "printf '%s\\t%s\\0' \"$?\" \"$out\"; done",
      "setup-rules",
      functions,
      function};
  argv.insert(argv.end(), inputs.begin(), inputs.end());
  fakes::ChildProcess bash(argv, {"LC_ALL=" + locale});
  EXPECT_EQ(bash.Wait(60s), 0) << bash.Stderr();
  const std::string out = bash.Stdout();
  std::vector<std::string> results;
  for (size_t from = 0, nul; (nul = out.find('\0', from)) != std::string::npos; from = nul + 1) {
    results.push_back(out.substr(from, nul - from));
  }
  EXPECT_EQ(results.size(), inputs.size()) << bash.Stderr();
  results.resize(inputs.size());
  return results;
}

// Whatever the setup writes into the settings file is what the service is
// handed: each value quoted by env_quote reads back unchanged, in either
// locale the setup may run in.
TEST(SetupRulesTest, EveryValueTheSetupQuotesReadsBackAsItWas) {
  std::string printable;
  for (char c = ' '; c <= '~'; ++c) printable.push_back(c);
  const std::vector<std::string> values = {
      "",
      printable,
      "https://192.168.1.1",
      "ad\"m$in",
      "pw Se\"cr$et'1\\ü`x`",
      "\\",
      "a\\",
      "\\\\\"",
      "\\n\\t\\x",
      "$HOME ${PATH} $(id) `id`",
      "  blanks at either end  ",
      "'single' \"double\"",
      "# not a comment",
      "; nor this",
      "-interval 10 -timeout \"5s\"",
      "ünïcödé €",
  };
  for (const std::string locale : {"C.UTF-8", "C"}) {
    const std::vector<std::string> quoted = RunSetupFunction("env_quote", values, locale);
    for (size_t i = 0; i < values.size(); ++i) {
      ASSERT_EQ(quoted[i].substr(0, 2), "0\t") << values[i];
      const std::string line = "V=" + quoted[i].substr(2) + "\n";
      EnvironmentVariables vars;
      std::string err;
      ASSERT_TRUE(ParseEnvironmentFile(line, &vars, &err)) << line << ": " << err;
      EXPECT_EQ(vars["V"], values[i]) << locale << ": " << line;
    }
  }
}

// The script's test of a name takes and refuses what the check does.
TEST(SetupRulesTest, TheSetupTakesTheNamesTheCheckTakes) {
  const std::vector<std::string> names = {
      "home",
      "a",
      "A_b.c-d9",
      "_x",
      std::string(64, 'n'),
      std::string(65, 'n'),
      "",
      ".a",
      "-a",
      "a.",
      "a-",
      "a b",
      "a/b",
      "ü",
      "a\\b",
      "a]b",
      "a*",
      "[a]",
      "a\tb",
      "é",
      "--remove",
      "0",
      std::string(63, 'n') + "ü",
  };
  const std::vector<std::string> results = RunSetupFunction("is_instance_name", names);
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(results[i], IsInstanceName(names[i]) ? "0\t" : "1\t") << "\"" << names[i] << "\"";
  }
}

// A word of --options that the agent's parser would take as a secret is one
// the setup refuses, in every spelling; no other word is.
TEST(SetupRulesTest, TheSetupKnowsTheSecretOptionsInEverySpelling) {
  const std::vector<std::string> words = {
      "-token",         "--token",       "-token=x",    "--token=",  "-orvel-pwd", "--orvel-pwd",
      "-orvel-pwd=a=b", "--orvel-pwd=x", "-tokens",     "-orvel-pw", "---token",   "token",
      "-Token",         "-orvel-user=x", "-interval=5", "-",         "--",         "-=token",
  };
  const std::vector<std::string> results = RunSetupFunction("is_secret_option_word", words);
  for (size_t i = 0; i < words.size(); ++i) {
    OptionRegistry registry;
    std::string stderr_text;
    ParseDetails details;
    const bool secret = ParseCommandLine({"agent", words[i], "value"}, &registry, &stderr_text,
                                         &details) == ParseOutcome::kOk &&
                        !details.secret_values.empty();
    EXPECT_EQ(results[i], secret ? "0\t" : "1\t") << words[i];
  }
}

}  // namespace
}  // namespace orvel
