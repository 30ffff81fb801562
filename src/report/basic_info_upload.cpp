#include "report/basic_info_upload.h"

#include "platform/http_client.h"
#include "platform/log.h"
#include "platform/quote.h"
#include "platform/secret_mask.h"
#include "report/basic_info.h"
#include "report/ws_url.h"

namespace orvel {
namespace {

// Redirects followed in a row; an eleventh fails the upload. One more than
// the router session follows (orvel_client.cpp): each peer keeps the bound it
// has always been given.
constexpr long kMaxRedirects = 10;

}  // namespace

void ReportBasicInfo(RouterApi& router, const UploadSettings& settings) {
  const BasicInfoPayload info = FormatBasicInfo(router);
  const std::string url = UploadURL(settings.server.url, settings.server.token);
  const std::string body = BasicInfoJson(info);

  HttpClientSettings http;
  http.insecure = settings.server.insecure;
  http.keep_cookies = false;
  http.timeout = settings.timeout;
  http.max_redirects = kMaxRedirects;
  // Only the status line counts; the connection is dropped after it.
  http.skip_body = true;
  http.reuse_connections = false;
  HttpClient client(http);

  HttpResponse response;
  std::string err;
  if (!client.Post(url, body, "application/json", &response, &err)) {
    // After redirects the request that failed is not the first one; name it.
    const std::string& failed_url = response.effective_url.empty() ? url : response.effective_url;
    Log("基础信息上报失败: " +
        MaskSecrets("Post " + QuoteString(failed_url) + ": " + err, settings.server.token));
    if (settings.clock_notice != nullptr) {
      if (const std::string clock = settings.clock_notice->AfterFailure(response.certificate_dates);
          !clock.empty()) {
        Log(clock);
      }
    }
    return;
  }
  if (settings.clock_notice != nullptr) settings.clock_notice->AfterSuccess();
  Log("基础信息上报: " + MaskSecrets(response.status_text, settings.server.token));
}

}  // namespace orvel
