// Writes compact JSON texts in the exact forms both peers expect: integers as
// plain decimal, doubles as the shortest text that reads back the same, and
// strings escaped for safe embedding in HTML. Not thread-safe; one writer per
// text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/json_value.h"

namespace orvel {

class JsonWriter {
 public:
  // Room for a text of about this size, so that it grows in one step.
  void Reserve(size_t bytes) { out_.reserve(bytes); }

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);

  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Bool(bool b);
  void Null();
  // A non-finite value makes the whole text fail (see ok()).
  void Double(double v);
  // Any decoded value; object keys come out in ascending byte order.
  void Value(const JsonValue& v);
  void Object(const JsonObject& object);

  // A key and its value in one call.
  void IntField(std::string_view key, int64_t v) { Key(key), Int(v); }
  void UintField(std::string_view key, uint64_t v) { Key(key), Uint(v); }
  void DoubleField(std::string_view key, double v) { Key(key), Double(v); }
  void StringField(std::string_view key, std::string_view v) { Key(key), String(v); }

  // False once something could not be written; the text is then unusable.
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // The text written so far, or empty after a failure.
  std::string Take();

 private:
  void Separate();

  std::string out_;
  std::string error_;
  bool need_comma_ = false;
};

// Appends `s` as a quoted JSON string.
void AppendJsonString(std::string_view s, std::string* out);

// The JSON form of a finite double; false for infinities and NaN.
bool FormatJsonDouble(double v, std::string* out);

}  // namespace orvel
