// The rules that contrib/orvel-agent-setup shares with the agent and the
// check, as the bash of the script's generated block: the instance name, the
// size of a secret, the secret options, the check's exit statuses and what
// each says, the status line before the first sample, and what the settings
// file's quoting escapes. Each is read from the code that holds it (probed
// where it is a rule rather than a constant), so that no rule is restated by
// hand; a test checks that the script still holds the block.
#pragma once

#include <string>

namespace orvel {

// The block, without its marker lines.
std::string SetupRulesBlock();

}  // namespace orvel
