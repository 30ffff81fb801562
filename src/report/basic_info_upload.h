// Uploads the host description to the monitoring server: one HTTP POST per
// call, with a client of its own that keeps no cookies and no connection.
// The outcome is only logged. Runs on the reporting loop's thread, the one
// that owns the RouterApi; blocks for the router calls plus at most `timeout`.
#pragma once

#include <chrono>
#include <string>

#include "net/peer_failure.h"
#include "net/wrong_clock.h"
#include "report/server_access.h"
#include "router/router_api.h"

namespace orvel {

struct UploadSettings {
  ServerAccess server;
  // The whole exchange, redirects included.
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
  // The uploads' streak of failures, for the line that blames the clock
  // when the certificate was refused for its dates; none when null.
  WrongClockNotice* clock_notice = nullptr;
};

// What an upload came to.
struct UploadOutcome {
  bool answered = false;    // a status line came back, whatever its status
  long status = 0;          // when answered
  std::string status_text;  // when answered: "200 OK"
  std::string error;        // when not answered, as logged (the token masked)
  PeerFailure failure;      // why: no answer, or a status that is not 2xx

  bool ok() const { return answered && status >= 200 && status < 300; }
};

// Builds the description from the router and POSTs it as JSON to the upload
// URL. Logs kUploadAnswered with the status text for any answer, whatever
// its status, or kUploadFailed with the error when none came
// (report_messages.h), then kWrongClock when the clock is to blame; the token
// never shows in either. No retry.
UploadOutcome ReportBasicInfo(RouterApi& router, const UploadSettings& settings);

}  // namespace orvel
