// The messages of the agent's start-up and loop, named once: the code writes
// them from here and the admin's table of messages is checked against them.
// Those not stamped end the program at start-up with status 2; a service
// manager does not restart it for them (nothing changes until a file does).
#pragma once

#include "platform/log.h"

namespace orvel {

// Each message holds the format with its %s, the same text with names in place of the values, the
// priority, the meaning and the remedy, which is empty where nothing need be done.
inline constexpr LogMessage kDebugSample{
    "DEBUG: %s",
    "DEBUG: JSON",
    LogPriority::kDebug,
    "Test mode (-test): the JSON text of each sample, whether or not it could be sent.",
    "",
};

// ReadSecret fills in the source, the quoted path and the reader's error, in that order. A missing
// file leads here only if a variable names it; a missing credential gets kMissingSecret.
inline constexpr LogMessage kSecretUnreadable{
    "%s: cannot read %s: %s",
    "SOURCE: cannot read \"FILE\": REASON",
    LogPriority::kError,
    "The file that holds the password or the token (named by ORVEL_PWD_FILE or VANTLE_TOKEN_FILE, "
    "or a systemd credential) cannot be read; the agent ends with status 2.",
    "Make the file readable (root-only is right for the packaged unit), then restart the instance.",
    false,
};

// Reached only for a file that a variable names. One that holds a single line end counts as empty
// too, since ReadSecret drops it before the test.
inline constexpr LogMessage kSecretEmpty{
    "%s: %s is empty",
    "SOURCE: \"FILE\" is empty",
    LogPriority::kError,
    "The file that ORVEL_PWD_FILE or VANTLE_TOKEN_FILE names holds nothing; the agent ends with "
    "status 2.",
    "Put the secret in the file, alone on its line, then restart the instance.",
    false,
};

// For the token this begins "no server token: the credential vantle-token is missing or empty and
// neither VANTLE_TOKEN nor VANTLE_TOKEN_FILE is set".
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

// REASON comes from ParsePublicKeyPins. An unset or empty variable does not lead here; it means no
// pins.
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

// Only a file of 16 bytes or more leads here; TrustedCaFromEnvironment takes a missing or shorter
// one as no CA.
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

// Given only without a credentials directory: ApplySecretSources looks at credentials first, so
// with one kMissingSecret is used even in waiting mode.
inline constexpr LogMessage kMissingSecretNoDefault{
    "no %s: neither %s nor %s is set, and ORVEL_KEEP_RUNNING never sends the built-in default",
    "no WHAT: neither VARIABLE nor VARIABLE_FILE is set, and ORVEL_KEEP_RUNNING never sends the "
    "built-in default",
    LogPriority::kError,
    "In waiting mode (ORVEL_KEEP_RUNNING, as the container image runs) no source gives the router "
    "password or the server token; the agent waits until it is stopped.",
    "Give the secret in a file named by VARIABLE_FILE (a Docker or Kubernetes secret), then "
    "restart the container.",
    false,
};

// Unlike the orvel-ca credential, a file the admin names must load: a missing or nearly empty one
// is an error, not a sign that no CA is wanted.
inline constexpr LogMessage kCaFileUnusable{
    "ORVEL_CA_FILE: %s holds no certificate the agent can load: %s",
    "ORVEL_CA_FILE: FILE holds no certificate the agent can load: REASON",
    LogPriority::kError,
    "The private CA that ORVEL_CA_FILE names cannot be read or is not a PEM certificate; the "
    "agent ends with status 2 (in waiting mode it waits until it is stopped).",
    "Name a readable file with the CA's certificate in PEM form (-----BEGIN CERTIFICATE-----), "
    "then restart.",
    false,
};

// "The setting above" is the error logged before it, so the two must stay in that order in the
// log.
inline constexpr LogMessage kWaitingForRestart{
    "ORVEL_KEEP_RUNNING: waiting until stopped; correct the setting above, then restart",
    "ORVEL_KEEP_RUNNING: waiting until stopped; correct the setting above, then restart",
    LogPriority::kWarning,
    "In waiting mode a setting that cannot be used (the start-up error just before) does not end "
    "the agent, so that a restart policy does not run it again and again; it waits, not "
    "reporting, and the health command says why.",
    "Correct the setting the line before names, then restart the container.",
};

// After refusals the waits described are 60, 120, 240 and 480 s, then 900 s, as 960 would pass 15
// minutes. The figures are plain text and must follow the waits in the code by hand.
inline constexpr LogMessage kWaitingForLogin{
    "ORVEL_KEEP_RUNNING: the start-up login failed (%s); trying again in %s",
    "ORVEL_KEEP_RUNNING: the start-up login failed (CAUSE); trying again in WAIT",
    LogPriority::kWarning,
    "In waiting mode a failed start-up login does not end the agent: it tries again, after a "
    "refusal in 60 s and twice as long after each further one, up to 15 minutes, so that a "
    "restart policy cannot lock the router's account; otherwise in 30 s. Said once per cause.",
    "A refusal: correct the password (ORVEL_PWD_FILE) and restart. Otherwise check ORVEL_URL and "
    "that the router is reachable; the agent goes on by itself once it is.",
};

// Tied to a change of cause, not to each failed call: an hour of timeouts gives one line, and a
// refused password after it a second.
inline constexpr LogMessage kRouterCallsFailing{
    "router calls failing: %s",
    "router calls failing: CAUSE",
    LogPriority::kError,
    "The router stopped answering the agent's calls, or now fails them for another cause: router "
    "unreachable, did not answer in time, certificate not trusted (with the pin it presented), "
    "refused the password, answered an error. Samples carry fallback figures meanwhile. Said "
    "once per change.",
    "Unreachable or no answer: check the router and the network. A certificate with a new pin: "
    "the router has a new key; compare it with the router's own page and set ORVEL_ROUTER_PIN. "
    "Refused: check the password.",
};

// Ends what kRouterCallsFailing began; without it the log would not show when the fallback figures
// stopped.
inline constexpr LogMessage kRouterCallsAnswered{
    "router calls answered again",
    "router calls answered again",
    LogPriority::kInfo,
    "The router answers the agent's calls again after the failure said before; samples carry "
    "its figures again.",
    "",
};

// Only a warning, as samples still go out; this line tells a running agent without its state file
// from one that is not there.
inline constexpr LogMessage kStateUnpublished{
    "state for the health command not published: %s",
    "state for the health command not published: REASON",
    LogPriority::kWarning,
    "The agent could not create the small file that orvel-agent-check --health reads (its "
    "runtime directory, or /dev/shm); it reports all the same, but the health command finds no "
    "agent.",
    "Give the agent a writable /dev/shm (a container's default) or, under systemd, its "
    "RuntimeDirectory=.",
};

// By default SIGHUP ends a process, and systemd counts a death by it as a clean exit, so the unit
// would stop without being marked as failed.
inline constexpr LogMessage kSighupIgnored{
    "SIGHUP ignored: the settings are read only at start; systemctl restart (or starting the agent "
    "again) rereads them",
    "SIGHUP ignored: the settings are read only at start; systemctl restart (or starting the agent "
    "again) rereads them",
    LogPriority::kWarning,
    "The agent got SIGHUP (a closed terminal, or a reload asked for). It keeps running as it "
    "was: a hang-up must not end monitoring with no failed state.",
    "To apply changed settings: systemctl restart orvel-agent@NAME, or restart the agent.",
};

}  // namespace orvel
