// A decoded JSON value as the router sends it: null, boolean, number (always a
// double), string, array or object. Values are immutable once decoded and are
// shared through std::shared_ptr, so a query can hand out a member of a larger
// answer without copying it. Safe to read from any thread.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace orvel {

class JsonValue;

// Keys are compared bytewise and exactly; a member whose value is null is
// present, a missing one is not.
class JsonObject {
 public:
  using Members = std::map<std::string, JsonValue, std::less<>>;

  JsonObject() = default;
  explicit JsonObject(Members members) : members_(std::move(members)) {}

  // The member, or nullptr when the key is missing.
  const JsonValue* Find(std::string_view key) const;
  bool Has(std::string_view key) const { return Find(key) != nullptr; }
  size_t size() const { return members_.size(); }
  bool empty() const { return members_.empty(); }
  const Members& members() const { return members_; }

 private:
  Members members_;
};

using JsonArray = std::vector<JsonValue>;

class JsonValue {
 public:
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

  JsonValue() = default;  // null
  static JsonValue Bool(bool b);
  static JsonValue Number(double d);
  static JsonValue String(std::string s);
  static JsonValue Array(JsonArray items);
  static JsonValue Object(std::shared_ptr<const JsonObject> object);

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::kNull; }
  bool IsNumber() const { return kind_ == Kind::kNumber; }

  // Each accessor gives nullptr when the value is of another kind.
  const bool* AsBool() const { return kind_ == Kind::kBool ? &bool_ : nullptr; }
  const double* AsNumber() const { return kind_ == Kind::kNumber ? &number_ : nullptr; }
  const std::string* AsString() const { return kind_ == Kind::kString ? &string_ : nullptr; }
  const JsonArray* AsArray() const { return kind_ == Kind::kArray ? array_.get() : nullptr; }
  const JsonObject* AsObject() const { return kind_ == Kind::kObject ? object_.get() : nullptr; }
  // The object as a shared handle, for callers that keep it beyond this value.
  std::shared_ptr<const JsonObject> ObjectHandle() const {
    return kind_ == Kind::kObject ? object_ : nullptr;
  }

 private:
  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  double number_ = 0;
  std::string string_;
  std::shared_ptr<const JsonArray> array_;
  std::shared_ptr<const JsonObject> object_;
};

// A decoded answer or a part of one; nullptr stands for "none".
using JsonObjectPtr = std::shared_ptr<const JsonObject>;

// Helpers for the many "member X of object O, when O is there" look-ups.
// Each tolerates a null object and gives nullptr when the step fails.
const JsonValue* Member(const JsonObject* object, std::string_view key);
const JsonObject* MemberObject(const JsonObject* object, std::string_view key);
const JsonArray* MemberArray(const JsonObject* object, std::string_view key);
const std::string* MemberString(const JsonObject* object, std::string_view key);

}  // namespace orvel
