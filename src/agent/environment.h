// What the agent takes from outside its command line, once at start-up on the
// main thread: the password and the token from variables, from files that
// variables name or from systemd credentials, and the router's public-key
// pins. The environment and the files are reached through the functions
// passed in, so that tests need neither.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "agent/options.h"
#include "platform/small_file.h"

namespace orvel {

// Looks a variable up: nullptr when unset.
using EnvLookup = std::function<const char*(const char*)>;
using FileReader = std::function<SmallFile(const std::string& path)>;

// A password or a token is far shorter; the bound keeps a mistaken path such
// as /dev/zero from filling memory.
inline constexpr size_t kMaxSecretFileBytes = 4096;
// A pipe's writer, as in ORVEL_PWD_FILE=<(pass show router), has this long.
inline constexpr std::chrono::milliseconds kSecretFileWait{5000};

// ReadSmallFile within the bounds above.
SmallFile ReadSecretFile(const std::string& path);

// Sets orvel-pwd and token, each unless the command line set it, from the
// first of: the variable ORVEL_PWD / VANTLE_TOKEN; the file that
// ORVEL_PWD_FILE / VANTLE_TOKEN_FILE names; the systemd credential orvel-pwd /
// vantle-token in $CREDENTIALS_DIRECTORY. A file's one final "\n" or "\r\n"
// is dropped. A named file that cannot be read or holds nothing is an error:
// false, with a message in *err that names the file but never shows its
// content. A credential that is missing or holds nothing counts as none, so
// that a unit can give an empty one by default.
bool ApplySecretSources(const ParseDetails& details, OptionRegistry* registry,
                        const EnvLookup& getenv, const FileReader& read_file, std::string* err);

// The pins of ORVEL_ROUTER_PIN in libcurl's form, "" when it is unset or
// empty; false with a message in *err when a pin is malformed.
bool RouterPinsFromEnvironment(const EnvLookup& getenv, std::string* pins, std::string* err);

}  // namespace orvel
