// Every message the agent can write, in one list: the router's, the
// report's and the agent's own, each named once beside the code that writes
// it. The admin's table of messages (README.md and the manual page) is
// generated from this list, and a test checks that both still hold it.
#pragma once

#include <span>
#include <string>

#include "platform/log.h"

namespace orvel {

std::span<const LogMessage* const> LogCatalogue();

// The journal's name of a priority: "err", "warning", "info", "debug".
const char* PriorityName(LogPriority priority);

// The table as Markdown (README.md) and as roff (the manual page).
std::string LogCatalogueMarkdown();
std::string LogCatalogueRoff();

}  // namespace orvel
