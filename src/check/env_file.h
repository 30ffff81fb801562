// An instance's settings file as systemd 252 reads an EnvironmentFile=, and
// the command line its unit builds from it. Pure functions of their texts.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace orvel {

using EnvironmentVariables = std::map<std::string, std::string>;

// The assignments of `text` into *vars, as the service manager hands them
// over: NAME=value lines; lines whose first non-blank is "#" or ";" are
// comments (a backslash at a comment's end goes on into the next line);
// lines without "=" and names that are no variable name are passed over; an
// unquoted value keeps what follows each backslash and loses a backslash
// before a line end, and its blanks at either end; '...' keeps every byte;
// "..." unescapes \" \\ \` \$, drops a backslash before a line end and keeps
// any other backslash; quotes after the value's start are its own bytes; a
// quoted value may span lines. False with *err when the manager would refuse
// the whole file: a NUL byte, or a name or value that is not UTF-8 (its
// noncharacters included); *err names the variable.
bool ParseEnvironmentFile(std::string_view text, EnvironmentVariables* vars, std::string* err);

// The words of a value that a unit's command line names as $NAME: split at
// blanks, quotes and backslashes taken away as a shell would ('a b', "a b",
// a\ b are one word; "" is an empty word); none for an empty value.
std::vector<std::string> SplitWords(std::string_view value);

// The agent's arguments as the packaged unit's ExecStart= builds them from
// `vars` (without the program name): -orvel-url=${ORVEL_URL}
// -orvel-user=${ORVEL_USER} -server=${VANTLE_SERVER} $ORVEL_AGENT_OPTS.
std::vector<std::string> UnitArguments(const EnvironmentVariables& vars);

}  // namespace orvel
