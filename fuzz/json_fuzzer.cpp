// The router-answer decoder on any bytes. Besides not crashing: a decoded
// value written back by JsonWriter decodes to an equal value, and
// DecodeJsonObject agrees with DecodeJsonValue on what is an object.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "platform/json_reader.h"
#include "platform/json_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvel;
  using fuzz::Check;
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
  Check(SameJson(value, again), "written JSON decodes to an equal value");
  return 0;
}
