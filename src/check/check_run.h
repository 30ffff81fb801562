// orvel-agent-check: what a service does, run once in its order, with a
// verdict for each step and for the whole. It builds everything from the
// same code as the agent (options, environment, secrets, trust, the router
// client, the upload and the report channel), so a configuration that
// passes is one the service runs with. Reads the router, changes nothing on
// it; sends the server one host description and one sample. Every step ends
// within its bound, so the check always ends. One thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/environment.h"

namespace orvel {

// The check's exit statuses: 0, or the first step that failed.
// contrib/orvel-agent-setup takes them, and its words for each, from its
// generated block (check/setup_rules.cpp): change both through
// ORVEL_UPDATE_DOCS=1.
enum CheckStatus : int {
  kCheckPassed = 0,
  kCheckConfiguration = 2,     // options, settings file, secrets, pin, CA
  kCheckRouterRefused = 3,     // the user name or password
  kCheckRouterNotReached = 4,  // no answer, or a certificate not trusted
  kCheckStatusRead = 5,        // the router answered no status call
  kCheckUpload = 6,            // the host description upload
  kCheckChannel = 7,           // the report channel and its sample
};

// The longest a router exchange may take in the check when -timeout sets
// none, or more: the check never waits without end.
inline constexpr std::chrono::seconds kCheckRouterTimeout{30};

// Whose words the advice speaks in: the settings (the instance's file, or
// the agent's options and environment), or the flags of orvel-agent-setup,
// which checks the files it is about to install and deletes them when the
// check fails.
enum class AdviceFor { kSettings, kSetup };

struct CheckInput {
  // The agent's arguments, the first being the program name.
  std::vector<std::string> args;
  EnvLookup getenv;
  CredentialFiles credentials;
  // Where the configuration comes from, for the first line.
  std::string origin;
  // The settings file, for advice ("/etc/orvel-agent/home.env"); "" when the
  // configuration is the command line and the environment.
  std::string settings_file;
  AdviceFor advice = AdviceFor::kSettings;
  // The configuration step alone: neither the router nor the server is
  // reached, and the exit status is that step's.
  bool offline = false;
};

struct CheckResult {
  int status = kCheckPassed;
  // The pin of the key the router presented when its certificate was not
  // trusted ("sha256//BASE64"), for orvel-agent-setup to ask about; "" when
  // the router was trusted, not reached, or presented none.
  std::string presented_pin;
};

// `line` as the check prints it: controls and bytes outside UTF-8 escaped
// (platform/quote.h), so that no text of a peer, a file or an argument can
// move the terminal's cursor, set its title or forge a line.
std::string PrintableLine(std::string_view line);

// Runs the steps, writing each line to `out` as it is decided, every one
// made printable.
CheckResult RunCheck(const CheckInput& input,
                     const std::function<void(std::string_view line)>& out);

}  // namespace orvel
