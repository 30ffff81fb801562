// The router-answer decoder on any bytes. Besides not crashing: a decoded
// value written back by JsonWriter decodes to an equal value, and
// DecodeJsonObject agrees with DecodeJsonValue on what is an object.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "platform/json_reader.h"
#include "platform/json_writer.h"

namespace orvel {
namespace {

using fuzz::Check;

bool Equal(const JsonValue& a, const JsonValue& b);

bool EqualObjects(const JsonObject& a, const JsonObject& b) {
  if (a.size() != b.size()) return false;
  auto it = b.members().begin();
  for (const auto& [key, value] : a.members()) {
    if (key != it->first || !Equal(value, it->second)) return false;
    ++it;
  }
  return true;
}

bool Equal(const JsonValue& a, const JsonValue& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case JsonValue::Kind::kNull:
      return true;
    case JsonValue::Kind::kBool:
      return *a.AsBool() == *b.AsBool();
    case JsonValue::Kind::kNumber:
      // -0 is written as "-0" and must come back negative.
      return *a.AsNumber() == *b.AsNumber() &&
             std::signbit(*a.AsNumber()) == std::signbit(*b.AsNumber());
    case JsonValue::Kind::kString:
      return *a.AsString() == *b.AsString();
    case JsonValue::Kind::kArray: {
      const JsonArray& x = *a.AsArray();
      const JsonArray& y = *b.AsArray();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!Equal(x[i], y[i])) return false;
      }
      return true;
    }
    case JsonValue::Kind::kObject:
      return EqualObjects(*a.AsObject(), *b.AsObject());
  }
  return false;
}

}  // namespace
}  // namespace orvel

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvel;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  JsonValue value;
  std::string err;
  const bool decoded = DecodeJsonValue(text, &value, &err);
  const JsonObjectPtr object = DecodeJsonObject(text);
  Check(decoded == err.empty(), "an error text exactly when decoding fails");
  Check((object != nullptr) ==
            (decoded && (value.IsNull() || value.kind() == JsonValue::Kind::kObject)),
        "DecodeJsonObject gives an object exactly for decoded objects and null");
  if (!decoded) return 0;

  JsonWriter writer;
  writer.Value(value);
  Check(writer.ok(), "the writer takes every decoded value (all numbers are finite)");
  const std::string written = writer.Take();

  JsonValue again;
  std::string again_err;
  Check(DecodeJsonValue(written, &again, &again_err), "written JSON decodes");
  Check(Equal(value, again), "written JSON decodes to an equal value");
  return 0;
}
