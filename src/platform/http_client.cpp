#include "platform/http_client.h"

#include <curl/curl.h>

#include <strings.h>

#include <climits>
#include <mutex>

namespace orvel {
namespace {

void GlobalInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// What the header and body callbacks gather during one exchange.
struct Exchange {
  bool skip_body = false;
  std::string body;
  std::string status_line;  // of the response whose header is being read
  long status = 0;
  bool has_location = false;
  bool header_done = false;  // a final response's header has ended
  bool stopped = false;      // the header callback ended the transfer
};

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

long StatusFromLine(const std::string& line) {
  const size_t sp = line.find(' ');
  if (sp == std::string::npos) return 0;
  return std::strtol(line.c_str() + sp + 1, nullptr, 10);
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    ex->status_line = std::string(line);
    ex->status = StatusFromLine(ex->status_line);
    ex->has_location = false;
    ex->header_done = false;
  } else if (line.empty()) {
    // A redirect that will be followed is not the final response.
    ex->header_done = ex->status >= 200 && !(IsRedirect(ex->status) && ex->has_location);
    // Returning short stops curl at the end of the final header: the body is
    // not waited for, and a 300 or 305 with a Location is not followed (curl
    // would follow any 3xx that names one).
    const bool other_redirect = ex->status >= 300 && ex->status < 400 && ex->has_location;
    if (ex->header_done && (ex->skip_body || other_redirect)) {
      ex->stopped = true;
      return 0;
    }
  } else if (line.size() > 9 && strncasecmp(line.data(), "location:", 9) == 0) {
    ex->has_location = true;
  }
  return size * count;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  if (ex->skip_body) return 0;  // not reached: the header callback stopped curl
  ex->body.append(data, size * count);
  return size * count;
}

}  // namespace

struct HttpClient::Handle {
  CURL* curl = nullptr;
  char error[CURL_ERROR_SIZE] = {};
  ~Handle() {
    if (curl) curl_easy_cleanup(curl);
  }
};

HttpClient::HttpClient(const HttpClientSettings& settings)
    : handle_(std::make_unique<Handle>()), settings_(settings) {
  GlobalInitOnce();
  handle_->curl = curl_easy_init();
  CURL* c = handle_->curl;
  if (!c) return;
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, handle_->error);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // An empty proxy overrides the proxy variables of the environment.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, settings.max_redirects);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // 301/302/303 turn the POST into a GET; 307/308 repeat it.
  curl_easy_setopt(c, CURLOPT_POSTREDIR, 0L);
  if (settings.insecure) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (settings.keep_cookies) curl_easy_setopt(c, CURLOPT_COOKIEFILE, "");
  if (!settings.reuse_connections) {
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  }
  if (settings.timeout.count() > 0) {
    const auto ms = settings.timeout.count();
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, ms > LONG_MAX ? LONG_MAX : static_cast<long>(ms));
  }
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
}

HttpClient::~HttpClient() = default;

bool HttpClient::Post(const std::string& url, std::string_view body, std::string_view content_type,
                      HttpResponse* response, std::string* err) {
  *response = HttpResponse();
  CURL* c = handle_->curl;
  if (!c) {
    *err = "http client unavailable";
    return false;
  }
  Exchange ex;
  ex.skip_body = settings_.skip_body;
  Slist headers;
  const std::string content_type_line = "Content-Type: " + std::string(content_type);
  headers.reset(curl_slist_append(headers.release(), content_type_line.c_str()));
  // No "Expect: 100-continue" pause before larger bodies.
  headers.reset(curl_slist_append(headers.release(), "Expect:"));
  handle_->error[0] = '\0';
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  const CURLcode rc = curl_easy_perform(c);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);

  char* effective = nullptr;
  curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
  response->effective_url = effective ? effective : url;
  const bool got_header = ex.header_done;
  if (rc != CURLE_OK) {
    const bool stopped_for_body = rc == CURLE_WRITE_ERROR && ex.stopped;
    if (!got_header) {
      *err = handle_->error[0] ? handle_->error : curl_easy_strerror(rc);
      return false;
    }
    response->body_incomplete = !stopped_for_body;
  }
  response->status = ex.status;
  const size_t sp = ex.status_line.find(' ');
  response->status_text = sp == std::string::npos ? "" : ex.status_line.substr(sp + 1);
  response->body = std::move(ex.body);
  return true;
}

void HttpClient::ClearCookies() {
  if (handle_->curl) curl_easy_setopt(handle_->curl, CURLOPT_COOKIELIST, "ALL");
}

}  // namespace orvel
