/*
 * Turns JSON text into a JsonValue tree in one forward pass, without recursion. ParseValue keeps a
 * stack of open containers; scalars and closed containers alike become a finished value that is
 * handed to the innermost open one, until a value finishes with none open and is the result.
 * Members and items wait in two vectors shared by all open containers, and CloseFrame cuts off the
 * tail that belongs to the one ending. The helpers share one read position, and failures pass up
 * as false with the message kept in error_.
 */
#include "platform/json_reader.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <iterator>
#include <system_error>
#include <vector>

#include "platform/ascii.h"
#include "platform/utf8.h"

namespace orvel {
namespace {

// Deeper nesting than any router answer needs. Reading and freeing need no
// stack per level, but writing a value back (JsonWriter::Value) and
// comparing two (SameJson) recurse, so hostile input must stay far from the
// stack's end.
constexpr size_t kMaxDepth = 10000;

// Good for one Parse: position, error and pending values are not reset between calls. The text is
// only viewed, so it must outlive the parser.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  bool Parse(JsonValue* out, std::string* err) {
    if (!ParseValue(out)) {
      *err = error_.empty() ? "unexpected end of JSON input" : error_;
      return false;
    }
    return true;
  }

 private:
  // Containers being filled, innermost last. Iterative so that nesting depth
  // costs heap, not stack.
  struct Frame {
    bool is_object;
    size_t first;     // where its members or items begin in the pending ones
    std::string key;  // of the member being read
  };

  bool Fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  void SkipSpace() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  // Skips whitespace even when c is not there, so after a miss the position is on the offending
  // character, where Unexpected looks for it.
  bool Consume(char c) {
    SkipSpace();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  // Quotes the byte at the current position, so a caller must leave the position on the culprit
  // and not past it.
  std::string Unexpected(std::string_view context) {
    if (pos_ >= text_.size()) return "unexpected end of JSON input";
    return "invalid character '" + std::string(1, text_[pos_]) + "' " + std::string(context);
  }

  bool ParseValue(JsonValue* out) {
    std::vector<Frame> stack;
    // One turn reads one scalar or opens one container. Opening a container that is not empty goes
    // straight to the next turn for its first value; an object reads its key and colon before
    // that.
    for (;;) {
      JsonValue value;
      SkipSpace();
      if (pos_ >= text_.size()) return Fail("unexpected end of JSON input");
      const char c = text_[pos_];
      if (c == '{' || c == '[') {
        // The new container is not on the stack yet, so 10000 open ones are allowed and the next
        // is refused.
        if (stack.size() >= kMaxDepth) return Fail("exceeded max depth");
        ++pos_;
        stack.push_back(Frame{c == '{', c == '{' ? members_.size() : items_.size(), {}});
        // An empty container is recognised only here, right after its opening. After a comma a key
        // or a value is demanded, which is why [1,] and {"a":1,} fail.
        if (Consume(c == '{' ? '}' : ']')) {
          value = CloseFrame(&stack);
        } else if (stack.back().is_object) {
          if (!ParseKey(&stack.back().key)) return false;
          continue;
        } else {
          continue;
        }
      } else if (!ParseScalar(&value)) {
        return false;
      }
      // Hand the finished value to its container, closing every container
      // that ends here.
      for (;;) {
        if (stack.empty()) {
          *out = std::move(value);
          return true;
        }
        Frame& top = stack.back();
        if (top.is_object) {
          // The key is moved out and the same string then takes the next key, which works because
          // ParseString clears it first.
          members_.emplace_back(std::move(top.key), std::move(value));
          if (Consume(',')) {
            if (!ParseKey(&top.key)) return false;
            break;
          }
          if (!Consume('}')) return Fail(Unexpected("after object key:value pair"));
        } else {
          items_.push_back(std::move(value));
          if (Consume(',')) break;
          if (!Consume(']')) return Fail(Unexpected("after array element"));
        }
        value = CloseFrame(&stack);
      }
    }
  }

  // Moves the container's pending members or items into a vector of exactly
  // their number: one allocation per container, none for growing it.
  JsonValue CloseFrame(std::vector<Frame>* stack) {
    // This refers into the stack, so the pop must come last. Inner containers close first, so
    // everything from frame.first on belongs to this one: in [1,[2,3]] the inner array starts at
    // index 1, takes 2 and 3, and leaves the 1 for the outer array.
    const Frame& frame = stack->back();
    JsonValue value;
    if (frame.is_object) {
      const auto first = members_.begin() + static_cast<ptrdiff_t>(frame.first);
      std::vector<JsonMembers::value_type> members(std::make_move_iterator(first),
                                                   std::make_move_iterator(members_.end()));
      members_.erase(first, members_.end());
      value = JsonValue::Object(JsonObject(JsonMembers::FromUnordered(std::move(members))));
    } else {
      const auto first = items_.begin() + static_cast<ptrdiff_t>(frame.first);
      JsonArray items(std::make_move_iterator(first), std::make_move_iterator(items_.end()));
      items_.erase(first, items_.end());
      value = JsonValue::Array(std::move(items));
    }
    stack->pop_back();
    return value;
  }

  bool ParseKey(std::string* key) {
    SkipSpace();
    if (pos_ >= text_.size() || text_[pos_] != '"') {
      return Fail(Unexpected("looking for beginning of object key string"));
    }
    if (!ParseString(key)) return false;
    if (!Consume(':')) return Fail(Unexpected("after object key"));
    return true;
  }

  bool ParseScalar(JsonValue* out) {
    const char c = text_[pos_];
    if (c == '"') {
      std::string s;
      if (!ParseString(&s)) return false;
      *out = JsonValue::String(std::move(s));
      return true;
    }
    if (c == '-' || IsAsciiDigit(c)) return ParseNumber(out);
    // The numbers 1, 0 and -1 stand for true, false and null. Only the prefix is compared, so in
    // [truex] the word is read and the x is then rejected as following an array element.
    for (auto [word, value] :
         {std::pair<std::string_view, int>{"true", 1}, {"false", 0}, {"null", -1}}) {
      if (text_.substr(pos_, word.size()) == word) {
        pos_ += word.size();
        *out = value < 0 ? JsonValue() : JsonValue::Bool(value == 1);
        return true;
      }
    }
    return Fail(Unexpected("looking for beginning of value"));
  }

  bool ParseNumber(JsonValue* out) {
    const size_t start = pos_;
    auto digits = [&] {
      const size_t from = pos_;
      while (pos_ < text_.size() && IsAsciiDigit(text_[pos_])) ++pos_;
      return pos_ - from;
    };
    if (text_[pos_] == '-') ++pos_;
    // A leading 0 stands alone, as JSON requires: in [01] the number ends after the 0, and the 1
    // is rejected as following an array element.
    if (pos_ < text_.size() && text_[pos_] == '0') {
      ++pos_;
    } else if (digits() == 0) {
      return Fail(Unexpected("in numeric literal"));
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      if (digits() == 0) return Fail(Unexpected("after decimal point in numeric literal"));
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (digits() == 0) return Fail(Unexpected("in exponent of numeric literal"));
    }
    const std::string_view literal = text_.substr(start, pos_ - start);
    double value = 0;
    const auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
    if (ec != std::errc() || end != literal.data() + literal.size()) {
      // Out of range either way: strtod tells overflow from underflow.
      value = std::strtod(std::string(literal).c_str(), nullptr);
    }
    // 1e400 has become infinity and is refused, while 1e-400 has underflowed to zero and is
    // accepted.
    if (std::isinf(value)) {
      return Fail("number " + std::string(literal) + " is beyond the double range");
    }
    *out = JsonValue::Number(value);
    return true;
  }

  bool ReadHex4(uint32_t* cp) {
    // The position never passes the end of the text, so the subtraction cannot wrap. On failure
    // the position stays put and no message is set; the caller decides what that means.
    if (text_.size() - pos_ < 4) return false;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = text_[pos_ + i];
      const int digit = HexDigitValue(h);
      if (digit < 0) return false;
      v = (v << 4) | static_cast<uint32_t>(digit);
    }
    pos_ += 4;
    *cp = v;
    return true;
  }

  bool ParseString(std::string* out) {
    ++pos_;  // opening quote
    out->clear();
    while (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return Fail(Unexpected("in string literal"));
      if (c == '\\') {
        if (!ParseEscape(out)) return false;
        continue;
      }
      if (c < 0x80) {
        // Plain ASCII needs no decoding: copy the run at once.
        size_t end = pos_ + 1;
        while (end < text_.size()) {
          const auto d = static_cast<unsigned char>(text_[end]);
          if (d < 0x20 || d >= 0x80 || d == '"' || d == '\\') break;
          ++end;
        }
        out->append(text_.substr(pos_, end - pos_));
        pos_ = end;
        continue;
      }
      const size_t n = DecodeUtf8(text_, pos_, nullptr);
      // An ill-formed sequence costs one byte and one replacement character, then decoding starts
      // afresh at the next byte, so bad UTF-8 does not fail the string.
      if (n == 0) {
        AppendUtf8(kReplacementCharacter, out);
        ++pos_;
      } else {
        out->append(text_.substr(pos_, n));
        pos_ += n;
      }
    }
    return Fail("unexpected end of JSON input");
  }

  bool ParseEscape(std::string* out) {
    ++pos_;
    if (pos_ >= text_.size()) return Fail("unexpected end of JSON input");
    const char e = text_[pos_++];
    switch (e) {
      case '"':
      case '\\':
      case '/':
        out->push_back(e);
        return true;
      case 'b':
        out->push_back('\b');
        return true;
      case 'f':
        out->push_back('\f');
        return true;
      case 'n':
        out->push_back('\n');
        return true;
      case 'r':
        out->push_back('\r');
        return true;
      case 't':
        out->push_back('\t');
        return true;
      case 'u':
        break;
      default:
        --pos_;
        return Fail(Unexpected("in string escape code"));
    }
    uint32_t cp;
    if (!ReadHex4(&cp)) return Fail(Unexpected("in \\u hexadecimal character escape"));
    if (cp >= 0xD800 && cp < 0xDC00) {
      // A high surrogate counts only when a low one follows as an escape.
      uint32_t low;
      const size_t save = pos_;
      if (text_.substr(pos_, 2) == "\\u") {
        pos_ += 2;
        if (ReadHex4(&low) && low >= 0xDC00 && low <= 0xDFFF) {
          AppendUtf8(0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00), out);
          return true;
        }
      }
      pos_ = save;
      cp = kReplacementCharacter;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      cp = kReplacementCharacter;
    }
    AppendUtf8(cp, out);
    return true;
  }

  std::string_view text_;
  size_t pos_ = 0;
  std::string error_;
  // Members and items of the open containers, innermost last; reused for
  // every container so that only the finished ones allocate.
  std::vector<JsonMembers::value_type> members_;
  JsonArray items_;
};

}  // namespace

bool DecodeJsonValue(std::string_view text, JsonValue* out, std::string* err) {
  return Parser(text).Parse(out, err);
}

// The error text is dropped, so a caller learns from a null pointer only that the body did not
// yield an object. A JSON null counts as an empty object and is thus told apart from text that
// does not parse.
JsonObjectPtr DecodeJsonObject(std::string_view body) {
  JsonValue value;
  std::string err;
  if (!DecodeJsonValue(body, &value, &err)) return nullptr;
  if (value.IsNull()) return std::make_shared<JsonObject>();
  return value.ObjectHandle();
}

}  // namespace orvel
