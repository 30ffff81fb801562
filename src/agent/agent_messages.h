// The messages of the agent's start-up and loop, named once: the code writes
// them from here and the admin's table of messages is checked against them.
// Those not stamped end the program at start-up with status 2; a service
// manager does not restart it for them (nothing changes until a file does).
#pragma once

#include "platform/log.h"

namespace orvel {

inline constexpr LogMessage kDebugSample{
    "DEBUG: %s",
    "DEBUG: JSON",
    LogPriority::kDebug,
    "Test mode (-test): the JSON text of each sample, whether or not it could be sent.",
    "",
};

inline constexpr LogMessage kSecretUnreadable{
    "%s: cannot read %s: %s",
    "SOURCE: cannot read \"FILE\": REASON",
    LogPriority::kError,
    "The file that holds the password or the token (named by ORVEL_PWD_FILE or VANTLE_TOKEN_FILE, "
    "or a systemd credential) cannot be read; the agent ends with status 2.",
    "Make the file readable (root-only is right for the packaged unit), then restart the instance.",
    false,
};

inline constexpr LogMessage kSecretEmpty{
    "%s: %s is empty",
    "SOURCE: \"FILE\" is empty",
    LogPriority::kError,
    "The file that ORVEL_PWD_FILE or VANTLE_TOKEN_FILE names holds nothing; the agent ends with "
    "status 2.",
    "Put the secret in the file, alone on its line, then restart the instance.",
    false,
};

inline constexpr LogMessage kMissingSecret{
    "no %s: the credential %s is missing or empty and neither %s nor %s is set; the packaged unit "
    "loads it from %s",
    "no WHAT: the credential NAME is missing or empty and neither VARIABLE nor VARIABLE_FILE is "
    "set; the packaged unit loads it from FILE",
    LogPriority::kError,
    "Under systemd no source gives the router password or the server token, so the agent will "
    "not fall back to its built-in default; it ends with status 2.",
    "Create FILE (root-only, the secret alone) or run orvel-agent-setup, then restart the "
    "instance.",
    false,
};

inline constexpr LogMessage kRouterPinMalformed{
    "ORVEL_ROUTER_PIN: %s",
    "ORVEL_ROUTER_PIN: REASON",
    LogPriority::kError,
    "The router's pin is not of the form sha256//BASE64 (several joined by \";\"); the agent ends "
    "with status 2.",
    "Correct ORVEL_ROUTER_PIN in NAME.env (orvel-agent-check shows the router's pin), then "
    "restart the instance.",
    false,
};

inline constexpr LogMessage kCaUnusable{
    "credential orvel-ca: %s holds no certificate the agent can load: %s",
    "credential orvel-ca: FILE holds no certificate the agent can load: REASON",
    LogPriority::kError,
    "The private CA for this instance (NAME.ca) is not a PEM certificate; the agent ends with "
    "status 2.",
    "Put the CA's certificate in PEM form (-----BEGIN CERTIFICATE-----) in NAME.ca, or remove the "
    "file, then restart the instance.",
    false,
};

}  // namespace orvel
