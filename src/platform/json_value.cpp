/*
 * Builds, frees, searches and compares decoded JSON values. The static makers wrap a scalar or
 * move a container into shared storage, and FromUnordered turns members in arrival order into the
 * sorted, duplicate-free vector that the look-ups and SameJson rely on. Look-ups are binary
 * searches over that vector, and the Member helpers chain them while passing nullptr along. The
 * destructor and TakeChildren flatten nested containers into a work list.
 */
#include "platform/json_value.h"

#include <algorithm>
#include <cmath>

namespace orvel {
namespace {

// Below this, an insertion sort beats std::stable_sort and needs no buffer.
constexpr size_t kSmallObject = 24;

// Compares keys alone, as unsigned bytes: k sorts before k1, and a key starting with 0xC3 after
// every ASCII key. Leaving the value out makes equal keys tie, which FromUnordered needs to keep
// them in arrival order.
bool KeyLess(const JsonMembers::value_type& a, const JsonMembers::value_type& b) {
  return a.first < b.first;
}

}  // namespace

JsonValue JsonValue::Bool(bool b) {
  JsonValue v;
  v.value_ = b;
  return v;
}

JsonValue JsonValue::Number(double d) {
  JsonValue v;
  v.value_ = d;
  return v;
}

JsonValue JsonValue::String(std::string s) {
  JsonValue v;
  v.value_ = std::move(s);
  return v;
}

JsonValue JsonValue::Array(JsonArray items) {
  JsonValue v;
  // The array must be created non-const and only viewed as const, or the const_cast in
  // TakeChildren would be undefined behaviour.
  v.value_ = std::make_shared<JsonArray>(std::move(items));
  return v;
}

JsonValue JsonValue::Object(JsonObject object) {
  JsonValue v;
  v.value_ = std::make_shared<JsonObject>(std::move(object));
  return v;
}

// Scalars return at once, and so does a moved-from container, whose shared pointer is null. For
// [[1],[2]] the two inner arrays go to the list, and each then dies holding only a number, so
// destructor calls never stack up with the depth.
JsonValue::~JsonValue() {
  if (!AsArray() && !AsObject()) return;
  std::vector<JsonValue> pending;
  TakeChildren(pending);
  while (!pending.empty()) {
    // Moved into a local because TakeChildren appends to pending, which may reallocate and would
    // leave a reference to its last element dangling.
    JsonValue last = std::move(pending.back());
    pending.pop_back();
    last.TakeChildren(pending);
  }
}

void JsonValue::TakeChildren(std::vector<JsonValue>& out) {
  // Only containers nest; scalars are freed in place with their container,
  // so an answer of flat objects needs no work list at all.
  const auto take = [&out](JsonValue& child) {
    // The move leaves a null pointer in the container, so destroying that slot later does not
    // descend into the child.
    if (child.AsArray() || child.AsObject()) out.push_back(std::move(child));
  };
  // Sole ownership means no other thread can reach the container. Array and
  // Object made it themselves, mutable; it is const only to those who share
  // it.
  if (auto* array = std::get_if<ArrayPtr>(&value_); array && array->use_count() == 1) {
    for (JsonValue& item : const_cast<JsonArray&>(**array)) take(item);
  } else if (auto* object = std::get_if<ObjectPtr>(&value_); object && object->use_count() == 1) {
    for (auto& item : const_cast<JsonObject&>(**object).members_.items_) take(item.second);
  }
}

// Both sorts must keep equal keys in arrival order, since the pass below takes the last of each
// run. For b:1, a:2, b:3 the sort gives a:2, b:1, b:3; b:1 is skipped, b:3 moves to slot 1, and
// the vector shrinks to a:2, b:3.
JsonMembers JsonMembers::FromUnordered(std::vector<value_type> items) {
  if (items.size() <= kSmallObject) {
    for (size_t i = 1; i < items.size(); ++i) {
      // KeyLess is strict, so equal keys are never swapped and the insertion sort is stable.
      for (size_t j = i; j > 0 && KeyLess(items[j], items[j - 1]); --j) {
        std::swap(items[j], items[j - 1]);
      }
    }
  } else {
    std::stable_sort(items.begin(), items.end(), KeyLess);
  }
  // Of a run of equal keys the last one, the one decoded last, stays.
  size_t out = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i + 1 < items.size() && items[i + 1].first == items[i].first) continue;
    // The check avoids moving an element onto itself, which could leave its key in an unspecified
    // state.
    if (out != i) items[out] = std::move(items[i]);
    ++out;
  }
  items.resize(out);
  JsonMembers members;
  members.items_ = std::move(items);
  return members;
}

// lower_bound stops at the first key not less than the wanted one, so the match has to be
// confirmed: with keys a and c, a search for b lands on c. This relies on items_ staying sorted.
JsonMembers::iterator JsonMembers::find(std::string_view key) {
  auto it = std::lower_bound(items_.begin(), items_.end(), key,
                             [](const value_type& m, std::string_view k) { return m.first < k; });
  return it != items_.end() && it->first == key ? it : items_.end();
}

JsonMembers::const_iterator JsonMembers::find(std::string_view key) const {
  auto it = std::lower_bound(items_.begin(), items_.end(), key,
                             [](const value_type& m, std::string_view k) { return m.first < k; });
  return it != items_.end() && it->first == key ? it : items_.end();
}

// Inserting at the lower bound keeps the order without another sort. An insertion shifts or
// reallocates the vector, so references and iterators obtained earlier may no longer be valid.
JsonValue& JsonMembers::operator[](std::string_view key) {
  auto it = std::lower_bound(items_.begin(), items_.end(), key,
                             [](const value_type& m, std::string_view k) { return m.first < k; });
  if (it == items_.end() || it->first != key) {
    it = items_.emplace(it, std::string(key), JsonValue());
  }
  return it->second;
}

void JsonMembers::insert_or_assign(std::string_view key, JsonValue value) {
  (*this)[key] = std::move(value);
}

size_t JsonMembers::erase(std::string_view key) {
  auto it = find(key);
  if (it == items_.end()) return 0;
  items_.erase(it);
  return 1;
}

// The pointer leads into the member vector, so it must not outlive this object.
const JsonValue* JsonObject::Find(std::string_view key) const {
  auto it = members_.find(key);
  return it == members_.end() ? nullptr : &it->second;
}

// Both sides are sorted with unique keys, so one pass in step is enough and the order in which
// members arrived does not matter. The size check keeps it from running past the end of b.
bool SameJson(const JsonObject& a, const JsonObject& b) {
  if (a.size() != b.size()) return false;
  auto it = b.members().begin();
  for (const auto& [key, value] : a.members()) {
    if (key != it->first || !SameJson(value, it->second)) return false;
    ++it;
  }
  return true;
}

// Once the kinds match, each accessor below fits the kind of both values. A NaN differs even from
// itself, and arrays of different lengths compare unequal because std::equal is given both ends.
bool SameJson(const JsonValue& a, const JsonValue& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case JsonValue::Kind::kNull:
      return true;
    case JsonValue::Kind::kBool:
      return *a.AsBool() == *b.AsBool();
    case JsonValue::Kind::kNumber:
      // 0 and -0 are written differently.
      return *a.AsNumber() == *b.AsNumber() &&
             std::signbit(*a.AsNumber()) == std::signbit(*b.AsNumber());
    case JsonValue::Kind::kString:
      return *a.AsString() == *b.AsString();
    case JsonValue::Kind::kArray:
      return std::equal(a.AsArray()->begin(), a.AsArray()->end(), b.AsArray()->begin(),
                        b.AsArray()->end(),
                        [](const JsonValue& x, const JsonValue& y) { return SameJson(x, y); });
    case JsonValue::Kind::kObject:
      return SameJson(*a.AsObject(), *b.AsObject());
  }
  return false;
}

const JsonValue* Member(const JsonObject* object, std::string_view key) {
  return object ? object->Find(key) : nullptr;
}

// A null object, a missing key and a value of another kind all give nullptr, so calls can be
// nested, as in MemberString(MemberObject(o, "a"), "b"), with one check at the end.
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
