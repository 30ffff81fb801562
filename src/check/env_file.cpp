/*
 * Turns settings text into a map of variables, and such a map into an argument list. Physical
 * lines are first joined into logical ones, then each is trimmed, split into name and value, and
 * unquoted. UnitArguments works on values whose outer quotes are already gone. No error is
 * reported: a line that cannot be used is skipped.
 */
#include "check/env_file.h"

#include "platform/ascii.h"

namespace orvel {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool IsVariableName(std::string_view name) {
  if (name.empty() || IsAsciiDigit(name.front())) return false;
  for (const char c : name) {
    if (!(IsAsciiAlpha(c) || IsAsciiDigit(c) || c == '_')) return false;
  }
  return true;
}

// The logical lines: a backslash at a line's end joins the next to it.
std::vector<std::string> LogicalLines(std::string_view text) {
  std::vector<std::string> lines;
  std::string current;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // The CR goes first, so that a backslash before CRLF still joins the next line.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.ends_with('\\')) {
      current.append(line.substr(0, line.size() - 1));
      continue;
    }
    current.append(line);
    lines.push_back(std::move(current));
    current.clear();
  }
  if (!current.empty()) lines.push_back(std::move(current));
  return lines;
}

std::string Unquote(std::string_view value) {
  // The size test keeps a lone quote from counting as both ends; a value with unmatched quotes is
  // returned as it stands.
  if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
    return std::string(value.substr(1, value.size() - 2));
  }
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    std::string out;
    const std::string_view inner = value.substr(1, value.size() - 2);
    for (size_t i = 0; i < inner.size(); ++i) {
      // Drops the backslash and keeps the character after it unchanged; a backslash that is the
      // last character inside the quotes stays.
      if (inner[i] == '\\' && i + 1 < inner.size()) ++i;
      out.push_back(inner[i]);
    }
    return out;
  }
  return std::string(value);
}

}  // namespace

EnvironmentVariables ParseEnvironmentFile(std::string_view text) {
  EnvironmentVariables vars;
  for (const std::string& raw : LogicalLines(text)) {
    const std::string_view line = TrimBlanks(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    // Only the first "=" splits: A=b=c gives A the value b=c.
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = TrimBlanks(line.substr(0, eq));
    if (!IsVariableName(name)) continue;
    // Trimmed before unquoting, so that blanks inside the quotes survive.
    vars[std::string(name)] = Unquote(TrimBlanks(line.substr(eq + 1)));
  }
  return vars;
}

std::vector<std::string> SplitWords(std::string_view value) {
  std::vector<std::string> words;
  while (true) {
    while (!value.empty() && IsBlank(value.front())) value.remove_prefix(1);
    if (value.empty()) return words;
    size_t end = 0;
    while (end < value.size() && !IsBlank(value[end])) ++end;
    words.emplace_back(value.substr(0, end));
    value.remove_prefix(end);
  }
}

std::vector<std::string> UnitArguments(const EnvironmentVariables& vars) {
  const auto value = [&vars](const char* name) {
    const auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
  // Each of these stays one argument even when its value holds blanks; only ORVEL_AGENT_OPTS is
  // split, so "-interval 10" there adds two.
  std::vector<std::string> args = {"-orvel-url=" + value("ORVEL_URL"),
                                   "-orvel-user=" + value("ORVEL_USER"),
                                   "-server=" + value("VANTLE_SERVER")};
  for (std::string& word : SplitWords(value("ORVEL_AGENT_OPTS"))) args.push_back(std::move(word));
  return args;
}

}  // namespace orvel
