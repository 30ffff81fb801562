// What the agent takes from outside its command line, once at start-up on the
// main thread: the password and the token from variables, from files that
// variables name or from systemd credentials, the router's public-key pins,
// and a private CA from a credential. The environment and the files are
// reached through the functions passed in, so that tests need neither, and
// the check can read an installed instance's files as its unit would.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "agent/options.h"
#include "platform/env_lookup.h"
#include "platform/small_file.h"

namespace orvel {

using FileReader = std::function<SmallFile(const std::string& path)>;

// A password or a token is far shorter; the bound keeps a mistaken path such
// as /dev/zero from filling memory. contrib/orvel-agent-setup takes it from
// its generated block (check/setup_rules.cpp): change both through
// ORVEL_UPDATE_DOCS=1.
inline constexpr size_t kMaxSecretFileBytes = 4096;
// A pipe's writer, as in ORVEL_PWD_FILE=<(pass show router), has this long.
inline constexpr std::chrono::milliseconds kSecretFileWait = std::chrono::seconds(5);

// Where the packaged unit keeps each instance's files.
inline constexpr std::string_view kConfigDir = "/etc/orvel-agent";

// ReadSmallFile within the bounds above.
SmallFile ReadSecretFile(const std::string& path);

// The credentials of a service: the file that holds each by its name
// ("orvel-pwd", "vantle-token", "orvel-ca"). Outside a service there are
// none, and the built-in defaults stand in for a missing secret; within one
// a missing secret is an error that names the file its unit loads it from.
struct CredentialFiles {
  // Empty outside a service.
  std::function<std::string(std::string_view credential)> path;
  // The instance's files without their endings, as the packaged unit names
  // them ("/etc/orvel-agent/home"), for messages.
  std::string unit_stem;
  // The waiting mode: a secret that no source gives is an error outside a
  // service too, never the built-in default.
  bool no_default = false;

  bool active() const { return static_cast<bool>(path); }
  // The file the packaged unit loads `credential` from.
  std::string UnitFile(std::string_view credential) const;
};

// Those systemd gives: $CREDENTIALS_DIRECTORY/NAME, none when it is unset;
// the instance named by $ORVEL_INSTANCE (the unit sets it) for messages;
// no_default under ORVEL_KEEP_RUNNING.
CredentialFiles ServiceCredentials(const EnvLookup& getenv);
// An installed instance's own files, as its unit loads them: DIR/NAME.pwd,
// DIR/NAME.token, DIR/NAME.ca.
CredentialFiles InstanceCredentials(const std::string& config_dir, const std::string& instance);

// Sets orvel-pwd and token, each unless the command line set it, from the
// first of: the variable ORVEL_PWD / VANTLE_TOKEN; the file that
// ORVEL_PWD_FILE / VANTLE_TOKEN_FILE names; the credential orvel-pwd /
// vantle-token. A file's one final "\n" or "\r\n" is dropped. A named file
// that cannot be read or holds nothing is an error: false, with a message in
// *err that names the file but never shows its content. A credential that is
// missing or holds nothing counts as none (a unit gives an empty one by
// default); when no source gives a secret within a service, that is an
// error too.
// Where each secret came from, as the check names it: "the option
// -orvel-pwd", "the variable ORVEL_PWD", the file's path, or "the built-in
// default".
struct SecretOrigins {
  std::string password;
  std::string token;
};

bool ApplySecretSources(const ParseDetails& details, OptionRegistry* registry,
                        const EnvLookup& getenv, const FileReader& read_file,
                        const CredentialFiles& credentials, std::string* err,
                        SecretOrigins* origins = nullptr);
// The same with the credentials systemd gives (ServiceCredentials).
bool ApplySecretSources(const ParseDetails& details, OptionRegistry* registry,
                        const EnvLookup& getenv, const FileReader& read_file, std::string* err);

// What the agent trusts beyond the system's roots.
struct AgentTrust {
  std::string router_pins;  // libcurl's form; "" for none
  std::string ca_file;      // a private CA for the router and the server; "" for none
};

// All that the agent takes from its environment at start-up, in this order:
// the secrets (ApplySecretSources), the router's pins and the private CA.
// False with a message in *err for the first that cannot be used; the
// agent then ends with status 2.
bool ApplyEnvironment(const ParseDetails& details, OptionRegistry* registry,
                      const EnvLookup& getenv, const FileReader& read_file,
                      const CredentialFiles& credentials, AgentTrust* trust, std::string* err,
                      SecretOrigins* origins = nullptr);

// The pins of ORVEL_ROUTER_PIN in libcurl's form, "" when it is unset or
// empty; false with a message in *err when a pin is malformed.
bool RouterPinsFromEnvironment(const EnvLookup& getenv, std::string* pins, std::string* err);

// The private CA trusted beside the system's roots for the router and the
// server: the file ORVEL_CA_FILE names, else the one the credential
// orvel-ca holds; its path in *ca_file, or "" when there is none. False with
// a message in *err when it holds no certificate OpenSSL can load.
bool TrustedCaFromEnvironment(const EnvLookup& getenv, const CredentialFiles& credentials,
                              std::string* ca_file, std::string* err);

}  // namespace orvel
