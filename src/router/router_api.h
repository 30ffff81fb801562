// The seam between the router's management API and everything that reads the
// router: OrvelClient implements it over HTTP, tests implement it over
// fixtures. Implementations are used from one thread at a time.
#pragma once

#include <string_view>

#include "platform/json_value.h"

namespace orvel {

class RouterApi {
 public:
  virtual ~RouterApi() = default;

  // One API call: the whole decoded answer when the router reports success,
  // nullptr on any failure. `param` may be null: the call then carries no
  // parameter object at all.
  virtual JsonObjectPtr CallAPI(std::string_view func_name, std::string_view action,
                                const JsonObject* param) = 0;
};

}  // namespace orvel
