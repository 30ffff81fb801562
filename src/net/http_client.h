// A blocking HTTP/1.1 client over one libcurl handle. Used for the router
// session (one client kept for the whole run, so connections and cookies carry
// over) and for each basic-information upload (one client per upload, cookies
// off). One thread at a time; the owner serialises use. A certificate is
// checked as NewTlsClient checks it (net/tls.h): its name must be among
// its subject alternative names.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "net/peer_failure.h"

namespace orvel {

struct HttpClientSettings {
  bool insecure = false;     // accept any certificate and host name
  std::string ca_file;       // PEM certificates trusted beside the system's; "" for none
  bool keep_cookies = true;  // in-memory cookie store across requests
  // Bounds each exchange as a whole, redirects and body included; zero or
  // negative means no limit.
  std::chrono::milliseconds timeout{0};
  // Bounds the connect phase (TCP and TLS) of each connection within
  // `timeout`: a peer behind a silent link gets its SYN again after 1, 3 and
  // 7 s, and the next one, after 15 s, would leave a link that came back
  // unused for up to 8 s more. Zero: `timeout` alone.
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
  // Data left unacknowledged this long breaks the connection (TCP user
  // timeout), so that an exchange on a link that fell silent ends instead of
  // waiting on the kernel's retransmission back-off, which grows to two
  // minutes. 5 s is four lost retransmissions. Zero: the kernel's default.
  std::chrono::milliseconds unacknowledged_limit = std::chrono::seconds(5);
  // Redirects followed within one exchange; one more fails it.
  long max_redirects = 9;
  // Stop at the final status line instead of reading the body.
  bool skip_body = false;
  // Reuse connections between exchanges.
  bool reuse_connections = true;
  // An exchange whose answers (headers and bodies of every hop) pass this many
  // bytes fails at that moment; zero means no limit.
  size_t max_answer_bytes = 0;
  // Public-key pins in libcurl's form ("sha256//A;sha256//B", as
  // ParsePublicKeyPins gives them). When set, a certificate is accepted
  // exactly when its public key matches one, whatever `insecure` says; its
  // chain and host name are not checked.
  std::string pinned_public_keys;
  // When the peer's certificate is refused, the error ends with the pin of
  // its public key, so that an admin can compare it and pin it.
  bool name_refused_key = false;
};

// The most cookies the store keeps; beyond it, those set longest ago go.
inline constexpr size_t kMaxCookies = 50;

// Where a redirect that repeats the request body (307, 308) may lead.
enum class BodyRedirects {
  kAnyOrigin,
  kSameOrigin,  // only to the same scheme, host and port: the body holds a secret
};

struct HttpResponse {
  long status = 0;
  std::string status_text;    // status line after the protocol version: "200 OK"
  std::string body;           // empty when skip_body is set
  std::string effective_url;  // URL of the last request sent
  // Set when the transfer broke off after the final response's header, e.g. a
  // time limit reached while reading the body; `body` then holds what came.
  bool body_incomplete = false;
  // Why no answer came, when Post returns false.
  PeerFailure failure;
};

class HttpClient {
 public:
  explicit HttpClient(const HttpClientSettings& settings);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // POSTs `body` with the given Content-Type. Redirects 301/302/303 continue
  // as GET without body, 307/308 repeat the POST; a redirect from https to
  // http is never followed, nor one that `body_redirects` forbids. True when
  // a final response header arrived (any status) and the answer stayed within
  // max_answer_bytes; false with a description in *err otherwise.
  bool Post(const std::string& url, std::string_view body, std::string_view content_type,
            HttpResponse* response, std::string* err,
            BodyRedirects body_redirects = BodyRedirects::kAnyOrigin);

  // Drops every cookie held.
  void ClearCookies();

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
  HttpClientSettings settings_;
};

}  // namespace orvel
