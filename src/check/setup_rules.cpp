#include "check/setup_rules.h"

#include <optional>
#include <string_view>

#include "agent/environment.h"
#include "agent/options.h"
#include "agent/status_line.h"
#include "check/check_run.h"
#include "check/env_file.h"
#include "check/instance.h"

namespace orvel {
namespace {

// `text` as one bash word, in single quotes.
std::string ShellWord(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

// The printable ASCII characters for which `holds` is true, in their order.
template <typename Predicate>
std::string PrintableWhere(const Predicate& holds) {
  std::string out;
  for (char c = ' '; c <= '~'; ++c) {
    if (holds(c)) out.push_back(c);
  }
  return out;
}

// The longest instance name, probed: the check holds the number.
size_t LongestInstanceName() {
  constexpr size_t kProbeLimit = 4096;
  size_t longest = 0;
  while (longest < kProbeLimit && IsInstanceName(std::string(longest + 1, 'a'))) ++longest;
  return longest;
}

std::string InstanceNameRules() {
  const std::string chars =
      PrintableWhere([](char c) { return IsInstanceName(std::string("a") + c); });
  const std::string not_first = PrintableWhere([](char c) {
    return IsInstanceName(std::string("a") + c) && !IsInstanceName(std::string(1, c) + "a");
  });
  return "# An instance's name as orvel-agent-check takes it (check/instance.cpp):\n"
         "# these characters, none of the second set first, at most so many.\n"
         "readonly kInstanceNameChars=" +
         ShellWord(chars) + "\nreadonly kInstanceNameNotFirst=" + ShellWord(not_first) +
         "\nreadonly kInstanceNameMax=" + std::to_string(LongestInstanceName()) +
         "\n"
         "is_instance_name() {\n"
         "  [ -n \"$1\" ] && [ ${#1} -le \"$kInstanceNameMax\" ] &&\n"
         "    [[ $1 != [\"$kInstanceNameNotFirst\"]* && $1 != *[!\"$kInstanceNameChars\"]* ]]\n"
         "}\n";
}

std::string SecretRules() {
  std::string options;
  const OptionRegistry registry;
  for (const OptionInfo& info : registry.list()) {
    if (!IsSecretOption(info.name)) continue;
    if (!options.empty()) options += ' ';
    options += ShellWord(info.name);
  }
  return "# The agent reads no secret file larger than this (agent/environment.h).\n"
         "readonly kMaxSecretBytes=" +
         std::to_string(kMaxSecretFileBytes) +
         "\n"
         "# The options whose values are secrets (agent/options.cpp), and whether\n"
         "# the word $1 sets one in a spelling the agent's parser takes: one or two\n"
         "# hyphens, alone or with =VALUE.\n"
         "readonly kSecretOptions=(" +
         options +
         ")\n"
         "is_secret_option_word() {\n"
         "  local option\n"
         "  for option in \"${kSecretOptions[@]}\"; do\n"
         "    case \"$1\" in\n"
         "      \"-$option\" | \"-$option=\"* | \"--$option\" | \"--$option=\"*) return 0 ;;\n"
         "    esac\n"
         "  done\n"
         "  return 1\n"
         "}\n";
}

struct StatusWords {
  std::string_view constant;
  std::string_view meaning;
};

// What the setup says of each of the check's exit statuses; none for a
// number that is no status. A status added to CheckStatus fails the build
// here (-Wswitch) until it has its words.
std::optional<StatusWords> WordsOf(CheckStatus status) {
  switch (status) {
    case kCheckPassed:
      return StatusWords{"kCheckPassed", "every step passed"};
    case kCheckConfiguration:
      return StatusWords{"kCheckConfiguration", "the configuration cannot be used"};
    case kCheckRouterRefused:
      return StatusWords{"kCheckRouterRefused", "the router refused the user name or password"};
    case kCheckRouterNotReached:
      return StatusWords{"kCheckRouterNotReached",
                         "the router was not reached, or its certificate is not trusted"};
    case kCheckStatusRead:
      return StatusWords{"kCheckStatusRead", "the router answered no status call"};
    case kCheckUpload:
      return StatusWords{"kCheckUpload", "the upload to the server failed"};
    case kCheckChannel:
      return StatusWords{"kCheckChannel", "the report channel to the server failed"};
  }
  return std::nullopt;
}

std::string CheckStatusRules() {
  std::string constants;
  std::string cases;
  for (int number = 0; number < 256; ++number) {
    const std::optional<StatusWords> words = WordsOf(static_cast<CheckStatus>(number));
    if (!words) continue;
    constants += "readonly " + std::string(words->constant) + "=" + std::to_string(number) + "\n";
    cases += "    " + std::to_string(number) + ") echo " + ShellWord(words->meaning) + " ;;\n";
  }
  return "# orvel-agent-check's exit statuses (check/check_run.h), and what each says.\n" +
         constants + "check_status_text() {\n  case \"$1\" in\n" + cases +
         "    *) echo \"it ended with status $1\" ;;\n  esac\n}\n";
}

// The characters that a backslash keeps as themselves in a double-quoted
// value, probed on the reader of the settings file.
std::string EscapedInDoubleQuotes() {
  return PrintableWhere([](char c) {
    EnvironmentVariables vars;
    std::string err;
    const std::string line = std::string("V=\"\\") + c + "\"\n";
    return ParseEnvironmentFile(line, &vars, &err) && vars["V"] == std::string(1, c);
  });
}

}  // namespace

std::string SetupRulesBlock() {
  return "# The rules this command shares with orvel-agent and orvel-agent-check,\n"
         "# generated from their C++ (check/setup_rules.cpp): do not edit here. A\n"
         "# test fails while they differ; ORVEL_UPDATE_DOCS=1 build/tests/check_test\n"
         "# rewrites them.\n\n" +
         InstanceNameRules() + "\n" + SecretRules() + "\n" + CheckStatusRules() +
         "\n"
         "# What the status line says until the first sample has gone\n"
         "# (agent/status_line.h).\n"
         "readonly kNoSampleSentYet=" +
         ShellWord(kNoSampleSentYet) +
         "\n\n"
         "# The characters that the settings file's double quotes take with a\n"
         "# backslash before them, as systemd reads an EnvironmentFile=\n"
         "# (check/env_file.cpp).\n"
         "readonly kEnvEscaped=" +
         ShellWord(EscapedInDoubleQuotes()) + "\n";
}

}  // namespace orvel
