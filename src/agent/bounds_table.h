// Every time bound of the running agent in one table: the value as the code
// holds it, where it is declared, and why. The table in docs/development.md
// ("How a tick runs") and in README.md is generated from this, and a test
// checks that both still hold it, so no number is restated by hand.
#pragma once

#include <string>

namespace orvel {

// The table as Markdown.
std::string BoundsMarkdown();

}  // namespace orvel
