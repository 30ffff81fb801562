// Uploads the host description to the monitoring server: one HTTP POST per
// call, with a client of its own that keeps no cookies and no connection.
// The outcome is only logged. Runs on the reporting loop's thread, the one
// that owns the RouterApi; blocks for the router calls plus at most `timeout`.
#pragma once

#include <chrono>
#include <string>

#include "platform/wrong_clock.h"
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

// Builds the description from the router and POSTs it as JSON to the upload
// URL. Logs "基础信息上报: <status text>" for any answer, whatever its status,
// or "基础信息上报失败: <error>" when none came, then the clock's line when
// the clock is to blame; the token never shows in either. No retry.
void ReportBasicInfo(RouterApi& router, const UploadSettings& settings);

}  // namespace orvel
