// An installed instance as its unit runs it: the settings file's variables
// become the whole environment (the unit's is no bigger: no admin's shell
// variable may change what the check sees), its command line is the unit's,
// and the secrets and the CA are the instance's files. Main thread, once,
// before anything reads the environment.
#pragma once

#include <string>
#include <vector>

#include "check/check_run.h"

namespace orvel {

// Whether `name` may name an instance: letters, digits, "_", "." and "-",
// not beginning with "." or "-", at most 64 characters. contrib/orvel-agent-setup
// takes the rule from its generated block (check/setup_rules.cpp): change
// both through ORVEL_UPDATE_DOCS=1.
bool IsInstanceName(const std::string& name);

// Reads DIR/NAME.env, replaces this process's environment with its
// variables (and ORVEL_INSTANCE, as the unit sets it), and fills *input to
// check the instance with `extra_args` after the unit's own. False with a
// message in *err when the name or the file cannot be used.
bool UseInstance(const std::string& config_dir, const std::string& name,
                 const std::vector<std::string>& extra_args, CheckInput* input, std::string* err);

}  // namespace orvel
