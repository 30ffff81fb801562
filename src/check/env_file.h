// An instance's settings file as systemd reads an EnvironmentFile=, and the
// command line its unit builds from it. Pure functions of their texts.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace orvel {

using EnvironmentVariables = std::map<std::string, std::string>;

// The assignments of `text`: NAME=value lines; empty lines and lines that
// begin with "#" or ";" are comments; a line that ends in a backslash goes
// on in the next; a value loses its surrounding blanks unless it is quoted
// ("..." with backslash escapes, or '...'). Lines that assign nothing, or
// to a name that is no variable name, are passed over, as systemd does.
EnvironmentVariables ParseEnvironmentFile(std::string_view text);

// The words of a value that a unit's command line names as $NAME: split at
// blanks, none for an empty value.
std::vector<std::string> SplitWords(std::string_view value);

// The agent's arguments as the packaged unit's ExecStart= builds them from
// `vars` (without the program name): -orvel-url=${ORVEL_URL}
// -orvel-user=${ORVEL_USER} -server=${VANTLE_SERVER} $ORVEL_AGENT_OPTS.
std::vector<std::string> UnitArguments(const EnvironmentVariables& vars);

}  // namespace orvel
