#include "report/basic_info_upload.h"

#include "net/http_client.h"
#include "platform/log.h"
#include "platform/quote.h"
#include "platform/secret_mask.h"
#include "report/basic_info.h"
#include "report/report_messages.h"
#include "report/ws_url.h"

namespace orvel {
namespace {

// Redirects followed in a row; an eleventh fails the upload. One more than
// the router session follows (orvel_client.cpp): each peer keeps the bound it
// has always been given.
constexpr long kMaxRedirects = 10;

}  // namespace

UploadOutcome ReportBasicInfo(RouterApi& router, const UploadSettings& settings) {
  const BasicInfoPayload info = FormatBasicInfo(router);
  const std::string url = UploadURL(settings.server.url, settings.server.token);
  const std::string body = BasicInfoJson(info);

  HttpClientSettings http;
  http.insecure = settings.server.insecure;
  http.ca_file = settings.server.ca_file;
  http.keep_cookies = false;
  http.timeout = settings.timeout;
  http.max_redirects = kMaxRedirects;
  // Only the status line counts; the connection is dropped after it.
  http.skip_body = true;
  http.reuse_connections = false;
  HttpClient client(http);

  HttpResponse response;
  std::string err;
  UploadOutcome outcome;
  if (!client.Post(url, body, "application/json", &response, &err)) {
    // After redirects the request that failed is not the first one; name it.
    const std::string& failed_url = response.effective_url.empty() ? url : response.effective_url;
    outcome.error =
        MaskSecrets("Post " + QuoteString(failed_url) + ": " + err, settings.server.token);
    outcome.failure = response.failure;
    Log(kUploadFailed, {outcome.error});
    if (settings.clock_notice != nullptr) {
      settings.clock_notice->Tell(response.failure.certificate_dates);
    }
    return outcome;
  }
  if (settings.clock_notice != nullptr) settings.clock_notice->AfterSuccess();
  outcome.answered = true;
  outcome.status = response.status;
  outcome.status_text = MaskSecrets(response.status_text, settings.server.token);
  if (!outcome.ok()) outcome.failure = {PeerFailureKind::kStatus, response.status, ""};
  Log(kUploadAnswered, outcome.ok() ? LogPriority::kInfo : LogPriority::kError,
      {outcome.status_text});
  return outcome;
}

}  // namespace orvel
