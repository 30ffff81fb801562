// Environment variables as the code under test reads them through a getenv
// function of its own (the agent's secrets and pins, the service manager's
// NOTIFY_SOCKET), without touching the process's: ScopedEnv is for code that
// calls ::getenv itself. Used from the test's thread only.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "platform/env_lookup.h"

namespace orvel::fakes {

class FakeEnv {
 public:
  using Vars = std::map<std::string, std::string>;

  FakeEnv() = default;
  explicit FakeEnv(Vars vars) : vars_(std::move(vars)) {}

  void Set(const std::string& name, const std::string& value) { vars_[name] = value; }

  // A getenv over these variables that notes each name it is asked for; the
  // texts it returns live as long as this object and its variable.
  EnvLookup Getenv() {
    return [this](const char* name) -> const char* {
      looked_up_.insert(name);
      const auto it = vars_.find(name);
      return it == vars_.end() ? nullptr : it->second.c_str();
    };
  }

  // Every name asked for so far, found or not.
  const std::set<std::string>& looked_up() const { return looked_up_; }

 private:
  Vars vars_;
  std::set<std::string> looked_up_;
};

}  // namespace orvel::fakes
