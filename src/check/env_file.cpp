/*
 * Turns the text of a settings file into variables, and those variables into the agent's argument
 * list. The text goes one byte at a time through a state machine that collects a name and a value
 * and stores the pair when the assignment ends. The first name or value that is not valid UTF-8
 * stops the reading, and the caller then gets an empty map instead of half a file. A separate
 * splitter with its own quoting rules breaks the options variable into words.
 */
#include "check/env_file.h"

#include <cstdint>

#include "platform/ascii.h"
#include "platform/quote.h"
#include "platform/utf8.h"

namespace orvel {
namespace {

bool IsNewline(char c) { return c == '\n' || c == '\r'; }
// Line ends count as blanks too, so the states that treat the two differently test for a newline
// first.
bool IsBlank(char c) { return c == ' ' || c == '\t' || IsNewline(c); }
// What a backslash in a double-quoted value takes away, as in a shell.
// contrib/orvel-agent-setup's quoting takes these from its generated block
// (check/setup_rules.cpp): change both through ORVEL_UPDATE_DOCS=1.
bool IsShellEscaped(char c) { return c == '"' || c == '\\' || c == '`' || c == '$'; }

bool IsVariableName(std::string_view name) {
  if (name.empty() || IsAsciiDigit(name.front())) return false;
  for (const char c : name) {
    if (!(IsAsciiAlpha(c) || IsAsciiDigit(c) || c == '_')) return false;
  }
  return true;
}

// UTF-8 as the manager takes it: noncharacters are refused too.
bool IsManagersUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    const size_t n = DecodeUtf8(s, i, &cp);
    // A length of 0 marks bytes that do not decode. The mask catches the last two code points of
    // each plane: 0x1FFFF & 0xFFFE is 0xFFFE.
    if (n == 0 || (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE) return false;
    i += n;
  }
  return true;
}

// Reads one file, keeping the manager's states: where a character of the
// text is decided by what came before it on the line, not by the line alone.
class EnvFileReader {
 public:
  EnvFileReader(EnvironmentVariables* vars, std::string* err) : vars_(vars), err_(err) {}

  bool Read(std::string_view text) {
    for (const char c : text) {
      if (!Take(c)) return false;
    }
    if (state_ == kValue) ChompValue();
    // The text may end without a newline, as in LAST=end, so an assignment still open is stored
    // here. An unclosed quote is stored with what it has so far; a name without its = is dropped.
    if (state_ != kPreKey && state_ != kKey && state_ != kComment && state_ != kCommentEscape) {
      return Push();
    }
    return true;
  }

 private:
  enum State {
    kPreKey,
    kKey,
    kPreValue,
    kValue,
    kValueEscape,
    kSingleQuoted,
    kDoubleQuoted,
    kDoubleQuotedEscape,
    kComment,
    kCommentEscape,
  };

  bool Take(char c) {
    switch (state_) {
      case kPreKey:
        if (c == '#' || c == ';') {
          state_ = kComment;
        } else if (!IsBlank(c)) {
          state_ = kKey;
          key_.assign(1, c);
          key_blank_ = std::string::npos;
        }
        return true;
      case kKey:
        if (IsNewline(c)) {
          state_ = kPreKey;
        } else if (c == '=') {
          state_ = kPreValue;
          value_.clear();
          value_blank_ = std::string::npos;
        } else {
          // Only the first blank of a run is marked, and a later non-blank clears the mark: "SP1 =
          // x" collects the key "SP1 " with the mark at 3, where Push cuts it.
          if (!IsBlank(c)) {
            key_blank_ = std::string::npos;
          } else if (key_blank_ == std::string::npos) {
            key_blank_ = key_.size();
          }
          key_.push_back(c);
        }
        return true;
      case kPreValue:
        if (IsNewline(c)) {
          state_ = kPreKey;
          return Push();
        }
        // A closing quote leads back to this state, so a further quoted piece is appended: "a" "b"
        // gives ab. After an unquoted byte the state is kValue, where quotes are ordinary: "a"b"c"
        // gives ab"c".
        if (c == '\'') {
          state_ = kSingleQuoted;
        } else if (c == '"') {
          state_ = kDoubleQuoted;
        } else if (c == '\\') {
          state_ = kValueEscape;
        } else if (!IsBlank(c)) {
          state_ = kValue;
          value_.push_back(c);
        }
        return true;
      case kValue:
        if (IsNewline(c)) {
          state_ = kPreKey;
          ChompValue();
          return Push();
        }
        if (c == '\\') {
          state_ = kValueEscape;
          value_blank_ = std::string::npos;
          return true;
        }
        if (!IsBlank(c)) {
          value_blank_ = std::string::npos;
        } else if (value_blank_ == std::string::npos) {
          value_blank_ = value_.size();
        }
        value_.push_back(c);
        return true;
      case kValueEscape:
        state_ = kValue;
        if (!IsNewline(c)) value_.push_back(c);
        return true;
      case kSingleQuoted:
        if (c == '\'') {
          state_ = kPreValue;
        } else {
          value_.push_back(c);
        }
        return true;
      case kDoubleQuoted:
        if (c == '"') {
          state_ = kPreValue;
        } else if (c == '\\') {
          state_ = kDoubleQuotedEscape;
        } else {
          value_.push_back(c);
        }
        return true;
      case kDoubleQuotedEscape:
        state_ = kDoubleQuoted;
        if (IsShellEscaped(c)) {
          value_.push_back(c);
        } else if (c != '\n') {
          value_.push_back('\\');
          value_.push_back(c);
        }
        return true;
      case kComment:
        if (c == '\\') {
          state_ = kCommentEscape;
        } else if (IsNewline(c)) {
          state_ = kPreKey;
        }
        return true;
      case kCommentEscape:
        // The byte after the backslash is swallowed whatever it is, so an escaped newline does not
        // end the comment.
        state_ = kComment;
        return true;
    }
    return true;
  }

  void ChompValue() {
    if (value_blank_ != std::string::npos) value_.resize(value_blank_);
  }

  bool Push() {
    if (key_blank_ != std::string::npos) key_.resize(key_blank_);
    // Both checks come before the name is judged, so a bad byte refuses the file even under a name
    // that would be passed over, such as K-\xff.
    if (!IsManagersUtf8(key_)) {
      *err_ = "a variable's name is not UTF-8: " + QuoteString(key_);
      return false;
    }
    if (!IsManagersUtf8(value_)) {
      *err_ = "the value of " + (IsVariableName(key_) ? key_ : QuoteString(key_)) + " is not UTF-8";
      return false;
    }
    if (IsVariableName(key_)) (*vars_)[key_] = value_;
    return true;
  }

  EnvironmentVariables* const vars_;
  std::string* const err_;
  State state_ = kPreKey;
  std::string key_;
  std::string value_;
  // Where the blanks at the end of the key or the value begin, or npos.
  size_t key_blank_ = std::string::npos;
  size_t value_blank_ = std::string::npos;
};

}  // namespace

bool ParseEnvironmentFile(std::string_view text, EnvironmentVariables* vars, std::string* err) {
  vars->clear();
  if (const size_t nul = text.find('\0'); nul != std::string_view::npos) {
    size_t line = 1;
    for (size_t i = 0; i < nul; ++i) line += text[i] == '\n';
    *err = "a NUL byte in line " + std::to_string(line);
    return false;
  }
  EnvFileReader reader(vars, err);
  if (reader.Read(text)) return true;
  vars->clear();
  return false;
}

std::vector<std::string> SplitWords(std::string_view value) {
  std::vector<std::string> words;
  size_t i = 0;
  while (true) {
    while (i < value.size() && IsBlank(value[i])) ++i;
    if (i == value.size()) return words;
    std::string word;
    char quote = 0;
    // A word has begun by now, so "" yields an empty word although nothing is pushed. An unclosed
    // quote runs to the end of the value.
    for (; i < value.size(); ++i) {
      const char c = value[i];
      if (quote == 0 && IsBlank(c)) break;
      // Unlike the file reader, this drops the backslash before any byte inside double quotes:
      // "\x" gives x here and \x there.
      if (c == '\\' && quote != '\'') {
        // A backslash at the very end is dropped.
        if (++i < value.size()) word.push_back(value[i]);
      } else if (quote != 0 && c == quote) {
        quote = 0;
      } else if (quote == 0 && (c == '\'' || c == '"')) {
        quote = c;
      } else {
        word.push_back(c);
      }
    }
    words.push_back(std::move(word));
  }
}

std::vector<std::string> UnitArguments(const EnvironmentVariables& vars) {
  const auto value = [&vars](const char* name) {
    const auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
  // Each of these stays one argument even with blanks in its value; only ORVEL_AGENT_OPTS is
  // split, and its words come last.
  std::vector<std::string> args = {"-orvel-url=" + value("ORVEL_URL"),
                                   "-orvel-user=" + value("ORVEL_USER"),
                                   "-server=" + value("VANTLE_SERVER")};
  for (std::string& word : SplitWords(value("ORVEL_AGENT_OPTS"))) args.push_back(std::move(word));
  return args;
}

}  // namespace orvel
