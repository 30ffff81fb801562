#include "agent/log_catalogue.h"

#include "agent/agent_messages.h"
#include "net/wrong_clock.h"
#include "report/report_messages.h"
#include "router/router_messages.h"

namespace orvel {
namespace {

// In the order an admin meets them: start-up errors, the router, the
// report channel, the upload, test mode.
constexpr const LogMessage* kCatalogue[] = {
    &kSecretUnreadable,
    &kSecretEmpty,
    &kMissingSecret,
    &kMissingSecretNoDefault,
    &kRouterPinMalformed,
    &kCaUnusable,
    &kCaFileUnusable,
    &kWaitingForRestart,
    &kStateUnpublished,
    &kLoginRequestError,
    &kLoginFailed,
    &kWaitingForLogin,
    &kWrongClock,
    &kRouterCallsFailing,
    &kRouterCallsAnswered,
    &kWsConnecting,
    &kWsConnectFailed,
    &kWsDisconnected,
    &kWsBack,
    &kSendFailed,
    &kUploadAnswered,
    &kUploadFailed,
    &kSighupIgnored,
    &kDebugSample,
};

// A roff text line: backslashes escaped, and no control character first.
std::string Roff(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // A bare backslash would start a roff escape; "\e" prints one.
    if (c == '\\') {
      out += "\\e";
    } else {
      out.push_back(c);
    }
  }
  // Roff takes a line starting with "." or "'" as a request, so a zero-width "\&" goes first: ".x"
  // becomes "\&.x". It is added after the loop, which would otherwise escape its backslash.
  if (!out.empty() && (out.front() == '.' || out.front() == '\'')) out.insert(0, "\\&");
  return out;
}

}  // namespace

std::span<const LogMessage* const> LogCatalogue() { return kCatalogue; }

const char* PriorityName(LogPriority priority) {
  switch (priority) {
    case LogPriority::kError:
      return "err";
    case LogPriority::kWarning:
      return "warning";
    case LogPriority::kInfo:
      return "info";
    case LogPriority::kDebug:
      return "debug";
  }
  // Reached only by a value outside the named priorities.
  return "info";
}

std::string LogCatalogueMarkdown() {
  std::string table = "| message | priority | meaning | what to do |\n|---|---|---|---|\n";
  for (const LogMessage* m : kCatalogue) {
    table += "| `" + std::string(m->shown) + "` | " + PriorityName(m->priority) + " | " +
             std::string(m->meaning) + " | " + std::string(m->advice) + " |\n";
  }
  return table;
}

std::string LogCatalogueRoff() {
  std::string text;
  for (const LogMessage* m : kCatalogue) {
    text += ".TP\n\\fB" + Roff(m->shown) + "\\fR\n";
    text += "(" + std::string(PriorityName(m->priority)) + ") " + Roff(m->meaning) + "\n";
    // Without advice no line is written, as roff would show an empty one as a gap.
    if (!m->advice.empty()) text += Roff(m->advice) + "\n";
  }
  return text;
}

}  // namespace orvel
