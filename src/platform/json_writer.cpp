/*
 * Turns values into compact JSON text appended to one string. Each JsonWriter call first lets
 * Separate decide on a comma, then appends through AppendJsonString, FormatJsonDouble or
 * AppendInt. A single flag, need_comma_, carries the state between calls, so the caller must pair
 * Begin with End and put a Key before each value in an object. A number that cannot be written
 * sets error_, later calls still append, and Take then returns an empty string.
 */
#include "platform/json_writer.h"

#include <charconv>
#include <cmath>
#include <string>

#include "platform/ascii.h"
#include "platform/utf8.h"

namespace orvel {
namespace {

// Writes exactly four hex digits, so cp must not exceed 0xFFFF. 0x2028 splits into the bytes 0x20
// and 0x28.
void AppendUnicodeEscape(uint32_t cp, std::string* out) {
  out->append("\\u");
  AppendHexByte(static_cast<unsigned char>(cp >> 8), out);
  AppendHexByte(static_cast<unsigned char>(cp & 0xFF), out);
}

// Decimal digits straight into the text, without a string of their own.
template <typename Int>
void AppendInt(Int v, std::string* out) {
  // The longest 64-bit values, such as -9223372036854775808, take 20 characters, so to_chars
  // cannot run out of room and its error code needs no check.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, static_cast<size_t>(res.ptr - buf));
}

}  // namespace

void AppendJsonString(std::string_view s, std::string* out) {
  out->push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out->append("\\\"");
          break;
        case '\\':
          out->append("\\\\");
          break;
        case '\b':
          out->append("\\b");
          break;
        case '\f':
          out->append("\\f");
          break;
        case '\n':
          out->append("\\n");
          break;
        case '\r':
          out->append("\\r");
          break;
        case '\t':
          out->append("\\t");
          break;
        // Escaped so that a string inside an HTML page cannot close a script element or start a
        // character reference.
        case '<':
        case '>':
        case '&':
          AppendUnicodeEscape(c, out);
          break;
        default:
          // JSON forbids raw control characters below 0x20; 0x7F is allowed and passes through
          // unchanged.
          if (c < 0x20) {
            AppendUnicodeEscape(c, out);
          } else {
            out->push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const size_t n = DecodeUtf8(s, i, nullptr);
    if (n == 0) {
      AppendUnicodeEscape(0xFFFD, out);
      // Steps over one byte only, so each invalid byte gets its own replacement: the cut-off
      // sequence E4 B8 becomes two.
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      // The two characters are encoded as E2 80 A8 and E2 80 A9. The mask 0xFE matches both, and
      // the low bit of the last byte then selects 0x2028 or 0x2029.
      AppendUnicodeEscape(0x2028 | (static_cast<unsigned char>(s[i + 2]) & 1), out);
    } else {
      out->append(s.substr(i, n));
    }
    i += n;
  }
  out->push_back('"');
}

// Appends nothing when it refuses a value. Otherwise it splits the number into digits and a
// decimal exponent, then lays them out: 12.25 is first 1.225e+01, giving digits 1225 and exponent
// 1, so two digits stand before the point.
bool FormatJsonDouble(double v, std::string* out) {
  if (!std::isfinite(v)) return false;
  // Zero needs its own case: it lies below 1e-6 and would otherwise come out as 0e+0.
  if (v == 0) {
    out->append(std::signbit(v) ? "-0" : "0");
    return true;
  }
  // The scientific form gives the shortest round-trip digits. The fixed form
  // of std::to_chars would print large integral values exactly
  // (73786976294838206464) rather than as those digits padded with zeros
  // (73786976294838210000), so the plain layout is built from the digits.
  char buf[64];
  const auto res =
      std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  const std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  const size_t e = text.find('e');
  // The significant digits without the point after the first one.
  char digit_buf[32];
  size_t n_digits = 0;
  for (const char c : text.substr(0, e)) {
    if (c != '.') digit_buf[n_digits++] = c;
  }
  const std::string_view digits(digit_buf, n_digits);
  int exponent = 0;
  // from_chars takes a minus sign but no plus sign, so a plus is skipped and a minus is left in
  // place.
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(),
                  exponent);

  if (std::signbit(v)) out->push_back('-');
  const double abs = std::fabs(v);
  if (abs < 1e-6 || abs >= 1e21) {
    out->push_back(digits[0]);
    if (digits.size() > 1) {
      out->push_back('.');
      out->append(digits.substr(1));
    }
    out->push_back('e');
    out->push_back(exponent < 0 ? '-' : '+');
    // Writing the parsed exponent drops the zero padding of to_chars, so 1e-07 becomes 1e-7.
    AppendInt(exponent < 0 ? -exponent : exponent, out);
  } else if (exponent < 0) {
    // The exponent lies between -6 and -1 here. For 1.5e-6 the digits are 15 and five zeros go
    // before them, giving 0.0000015.
    out->append("0.");
    out->append(static_cast<size_t>(-exponent - 1), '0');
    out->append(digits);
  } else {
    // The exponent is at most 20 here. 1e20 has one digit but needs 21 places, so 20 zeros are
    // added.
    const auto int_digits = static_cast<size_t>(exponent) + 1;
    if (digits.size() <= int_digits) {
      out->append(digits);
      out->append(int_digits - digits.size(), '0');
    } else {
      out->append(digits.substr(0, int_digits));
      out->push_back('.');
      out->append(digits.substr(int_digits));
    }
  }
  return true;
}

// Leaves the flag set because whatever is written next follows an item. Begin calls and Key clear
// it again, so no comma comes after an opening bracket or a colon.
void JsonWriter::Separate() {
  if (need_comma_) out_.push_back(',');
  need_comma_ = true;
}

void JsonWriter::BeginObject() {
  Separate();
  out_.push_back('{');
  need_comma_ = false;
}

// Set outright, since an empty object leaves the flag cleared by BeginObject. The closed object is
// itself an item of its parent, which is why one flag serves all levels.
void JsonWriter::EndObject() {
  out_.push_back('}');
  need_comma_ = true;
}

void JsonWriter::BeginArray() {
  Separate();
  out_.push_back('[');
  need_comma_ = false;
}

void JsonWriter::EndArray() {
  out_.push_back(']');
  need_comma_ = true;
}

void JsonWriter::Key(std::string_view key) {
  Separate();
  AppendJsonString(key, &out_);
  out_.push_back(':');
  need_comma_ = false;
}

void JsonWriter::String(std::string_view s) {
  Separate();
  AppendJsonString(s, &out_);
}

void JsonWriter::Int(int64_t v) {
  Separate();
  AppendInt(v, &out_);
}

void JsonWriter::Uint(uint64_t v) {
  Separate();
  AppendInt(v, &out_);
}

void JsonWriter::Bool(bool b) {
  Separate();
  out_.append(b ? "true" : "false");
}

void JsonWriter::Null() {
  Separate();
  out_.append("null");
}

void JsonWriter::Double(double v) {
  Separate();
  // The ok() test keeps the first error when several values fail. NaN is checked before the sign
  // because NaN > 0 is false and would be reported as -Inf.
  if (!FormatJsonDouble(v, &out_) && ok()) {
    error_ = "json: unsupported value: " + std::string(std::isnan(v) ? "NaN"
                                                       : v > 0       ? "+Inf"
                                                                     : "-Inf");
  }
}

// Recurses into arrays directly and into objects through Object; the nested calls place their own
// commas.
void JsonWriter::Value(const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::kNull:
      Null();
      break;
    case JsonValue::Kind::kBool:
      Bool(*v.AsBool());
      break;
    case JsonValue::Kind::kNumber:
      Double(*v.AsNumber());
      break;
    case JsonValue::Kind::kString:
      String(*v.AsString());
      break;
    case JsonValue::Kind::kArray:
      BeginArray();
      for (const JsonValue& item : *v.AsArray()) Value(item);
      EndArray();
      break;
    case JsonValue::Kind::kObject:
      Object(*v.AsObject());
      break;
  }
}

void JsonWriter::Object(const JsonObject& object) {
  BeginObject();
  for (const auto& [key, value] : object.members()) {
    Key(key);
    Value(value);
  }
  EndObject();
}

// Moves the buffer out, so call it once, after the last End call.
std::string JsonWriter::Take() {
  if (!ok()) return {};
  return std::move(out_);
}

}  // namespace orvel
