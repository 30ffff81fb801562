/*
 * Answers router calls from a map of canned JSON values and keeps a record of each call. The
 * constructor fills the map, Set and Remove edit it between calls, and CallAPI records first and
 * looks up second, so a call that finds no answer is in the log as well.
 */
#include "fakes/fixture_router.h"

#include <cstdio>
#include <cstdlib>

#include "platform/json_reader.h"
#include "platform/json_writer.h"

namespace orvel::fakes {

FixtureRouter::FixtureRouter(std::string_view fixture) {
  JsonObjectPtr decoded = DecodeJsonObject(fixture);
  if (decoded == nullptr) {
    // A broken fixture is a fault of the test itself.
    std::fprintf(stderr, "fixture is not a JSON object: %.*s\n", static_cast<int>(fixture.size()),
                 fixture.data());
    std::abort();
  }
  answers_ = decoded->members();
}

void FixtureRouter::Set(const std::string& key, std::string_view answer_json) {
  JsonObjectPtr answer = DecodeJsonObject(answer_json);
  // Text that does not decode still leaves an entry, and that entry hides the answer stored under
  // the bare function name.
  answers_.insert_or_assign(key, answer ? JsonValue::Object(*answer) : JsonValue());
}

void FixtureRouter::Remove(const std::string& key) { answers_.erase(key); }

JsonObjectPtr FixtureRouter::CallAPI(std::string_view func_name, std::string_view action,
                                     const JsonObject* param) {
  Call call{std::string(func_name), std::string(action), std::nullopt, ""};
  if (param != nullptr) {
    const std::string* type = MemberString(param, "TYPE");
    call.type = type ? *type : "";
    JsonWriter writer;
    writer.Object(*param);
    call.param_json = writer.Take();
  }
  calls_.push_back(call);

  auto it = answers_.end();
  // For func_name "info" and TYPE "wan" the first key tried is "info|wan", then "info". When no
  // TYPE string is found, call.type is "" and the first key is "info|".
  if (call.type) it = answers_.find(call.func_name + "|" + *call.type);
  if (it == answers_.end()) it = answers_.find(call.func_name);
  return it == answers_.end() ? nullptr : it->second.ObjectHandle();
}

std::vector<std::string> FixtureRouter::CallLog() const {
  std::vector<std::string> log;
  for (const Call& c : calls_) {
    log.push_back(c.func_name + " " + c.action + (c.param_json.empty() ? "" : " " + c.param_json));
  }
  return log;
}

}  // namespace orvel::fakes
