// A decoded JSON value as the router sends it: null, boolean, number (always a
// double), string, array or object. Values are immutable once decoded and are
// shared through std::shared_ptr, so a query can hand out a member of a larger
// answer without copying it. Safe to read from any thread.
//
// Objects keep their members in one sorted vector rather than a node per
// member: an answer is decoded and freed on every tick, and a few allocations
// per object cost far less than one per member.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace orvel {

class JsonValue;
class JsonObject;

using JsonArray = std::vector<JsonValue>;

class JsonValue {
 public:
  // In the order of the alternatives held.
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

  JsonValue() = default;  // null
  JsonValue(const JsonValue&) = default;
  JsonValue(JsonValue&&) noexcept = default;
  JsonValue& operator=(const JsonValue&) = default;
  JsonValue& operator=(JsonValue&&) noexcept = default;
  // Frees nested containers without recursion: a router may nest thousands
  // of levels deep.
  ~JsonValue();
  static JsonValue Bool(bool b);
  static JsonValue Number(double d);
  static JsonValue String(std::string s);
  static JsonValue Array(JsonArray items);
  // Allocates the shared object itself: the destructor may later move
  // members out of it, which is defined only for an object never made const.
  static JsonValue Object(JsonObject object);

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  bool IsNull() const { return kind() == Kind::kNull; }
  bool IsNumber() const { return kind() == Kind::kNumber; }

  // Each accessor gives nullptr when the value is of another kind.
  const bool* AsBool() const { return std::get_if<bool>(&value_); }
  const double* AsNumber() const { return std::get_if<double>(&value_); }
  const std::string* AsString() const { return std::get_if<std::string>(&value_); }
  const JsonArray* AsArray() const {
    const auto* array = std::get_if<ArrayPtr>(&value_);
    return array ? array->get() : nullptr;
  }
  const JsonObject* AsObject() const {
    const auto* object = std::get_if<ObjectPtr>(&value_);
    return object ? object->get() : nullptr;
  }
  // The object as a shared handle, for callers that keep it beyond this value.
  std::shared_ptr<const JsonObject> ObjectHandle() const {
    const auto* object = std::get_if<ObjectPtr>(&value_);
    return object ? *object : nullptr;
  }

 private:
  using ArrayPtr = std::shared_ptr<const JsonArray>;
  using ObjectPtr = std::shared_ptr<const JsonObject>;

  // Moves out the nested containers of a container this value alone owns.
  void TakeChildren(std::vector<JsonValue>& out);

  std::variant<std::monostate, bool, double, std::string, ArrayPtr, ObjectPtr> value_;
};

// An object's members in ascending bytewise key order, each key once.
class JsonMembers {
 public:
  using value_type = std::pair<std::string, JsonValue>;
  using iterator = std::vector<value_type>::iterator;
  using const_iterator = std::vector<value_type>::const_iterator;

  JsonMembers() = default;
  // Members in any order; of members with the same key the last one stays.
  static JsonMembers FromUnordered(std::vector<value_type> items);

  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }

  iterator find(std::string_view key);
  const_iterator find(std::string_view key) const;
  // The member, added as null when missing.
  JsonValue& operator[](std::string_view key);
  void insert_or_assign(std::string_view key, JsonValue value);
  size_t erase(std::string_view key);

 private:
  friend class JsonValue;
  std::vector<value_type> items_;
};

// Keys are compared bytewise and exactly; a member whose value is null is
// present, a missing one is not.
class JsonObject {
 public:
  using Members = JsonMembers;

  JsonObject() = default;
  explicit JsonObject(Members members) : members_(std::move(members)) {}

  // The member, or nullptr when the key is missing.
  const JsonValue* Find(std::string_view key) const;
  bool Has(std::string_view key) const { return Find(key) != nullptr; }
  size_t size() const { return members_.size(); }
  bool empty() const { return members_.empty(); }
  const Members& members() const { return members_; }

 private:
  friend class JsonValue;
  Members members_;
};

// A decoded answer or a part of one; nullptr stands for "none".
using JsonObjectPtr = std::shared_ptr<const JsonObject>;

// True when both are written as the same text: the same kinds, keys and
// strings, and numbers of the same value and sign.
bool SameJson(const JsonValue& a, const JsonValue& b);
bool SameJson(const JsonObject& a, const JsonObject& b);

// Helpers for the many "member X of object O, when O is there" look-ups.
// Each tolerates a null object and gives nullptr when the step fails.
const JsonValue* Member(const JsonObject* object, std::string_view key);
const JsonObject* MemberObject(const JsonObject* object, std::string_view key);
const JsonArray* MemberArray(const JsonObject* object, std::string_view key);
const std::string* MemberString(const JsonObject* object, std::string_view key);

}  // namespace orvel
