#include "platform/json_value.h"

namespace orvel {

const JsonValue* JsonObject::Find(std::string_view key) const {
  auto it = members_.find(key);
  return it == members_.end() ? nullptr : &it->second;
}

JsonValue JsonValue::Bool(bool b) {
  JsonValue v;
  v.kind_ = Kind::kBool;
  v.bool_ = b;
  return v;
}

JsonValue JsonValue::Number(double d) {
  JsonValue v;
  v.kind_ = Kind::kNumber;
  v.number_ = d;
  return v;
}

JsonValue JsonValue::String(std::string s) {
  JsonValue v;
  v.kind_ = Kind::kString;
  v.string_ = std::move(s);
  return v;
}

JsonValue JsonValue::Array(JsonArray items) {
  JsonValue v;
  v.kind_ = Kind::kArray;
  v.array_ = std::make_shared<const JsonArray>(std::move(items));
  return v;
}

JsonValue JsonValue::Object(std::shared_ptr<const JsonObject> object) {
  JsonValue v;
  v.kind_ = Kind::kObject;
  v.object_ = object ? std::move(object) : std::make_shared<const JsonObject>();
  return v;
}

const JsonValue* Member(const JsonObject* object, std::string_view key) {
  return object ? object->Find(key) : nullptr;
}

const JsonObject* MemberObject(const JsonObject* object, std::string_view key) {
  const JsonValue* v = Member(object, key);
  return v ? v->AsObject() : nullptr;
}

const JsonArray* MemberArray(const JsonObject* object, std::string_view key) {
  const JsonValue* v = Member(object, key);
  return v ? v->AsArray() : nullptr;
}

const std::string* MemberString(const JsonObject* object, std::string_view key) {
  const JsonValue* v = Member(object, key);
  return v ? v->AsString() : nullptr;
}

}  // namespace orvel
