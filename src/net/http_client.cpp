#include "net/http_client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "net/tcp_socket.h"
#include "net/tls.h"
#include "platform/ascii.h"
#include "platform/descriptor.h"
#include "platform/public_key_pin.h"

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

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// What the header and body callbacks gather during one exchange.
struct Exchange {
  CURL* curl = nullptr;
  bool skip_body = false;
  bool record_cookies = false;
  BodyRedirects body_redirects = BodyRedirects::kAnyOrigin;
  size_t max_answer_bytes = 0;
  size_t answer_bytes = 0;
  std::string body;
  std::string status_line;  // of the response whose header is being read
  long status = 0;
  bool has_location = false;
  std::string location;
  bool header_done = false;              // a final response's header has ended
  bool stopped = false;                  // the header callback ended the transfer
  std::string refused;                   // why the callbacks cut the exchange off
  std::vector<std::string> cookies_set;  // names, in the order the answers set them
};

long Millis(std::chrono::milliseconds d) {
  return d.count() > LONG_MAX ? LONG_MAX : static_cast<long>(d.count());
}

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

std::string UrlPart(CURLU* url, CURLUPart part, unsigned flags) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK) return "";
  std::string out = text;
  curl_free(text);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

Origin OriginOf(CURLU* url) {
  return {UrlPart(url, CURLUPART_SCHEME, 0), UrlPart(url, CURLUPART_HOST, 0),
          UrlPart(url, CURLUPART_PORT, CURLU_DEFAULT_PORT)};
}

// Why the redirect about to be followed must not be, or "" when it may. The
// target is resolved against the current request's URL as curl will.
std::string RedirectRefusal(const Exchange& ex) {
  char* current = nullptr;
  curl_easy_getinfo(ex.curl, CURLINFO_EFFECTIVE_URL, &current);
  UrlHandle url(curl_url());
  if (!url || current == nullptr ||
      curl_url_set(url.get(), CURLUPART_URL, current, 0) != CURLUE_OK) {
    return "redirect refused: the request's own URL is unreadable";
  }
  const Origin from = OriginOf(url.get());
  // The flags curl resolves a Location with.
  if (curl_url_set(url.get(), CURLUPART_URL, ex.location.c_str(),
                   CURLU_URLENCODE | CURLU_ALLOW_SPACE) != CURLUE_OK) {
    return "redirect refused: unreadable Location";
  }
  const Origin to = OriginOf(url.get());
  if (from.scheme == "https" && to.scheme != "https") {
    return "redirect from https to " + to.scheme + " refused";
  }
  const bool repeats_body = ex.status == 307 || ex.status == 308;
  if (repeats_body && ex.body_redirects == BodyRedirects::kSameOrigin && !(from == to)) {
    return std::to_string(ex.status) + " redirect to another origin refused";
  }
  return "";
}

// Counts answer bytes against the limit; false once it is passed.
bool WithinLimit(Exchange* ex, size_t n) {
  ex->answer_bytes += n;
  if (ex->max_answer_bytes == 0 || ex->answer_bytes <= ex->max_answer_bytes) return true;
  ex->refused = "answer larger than " + std::to_string(ex->max_answer_bytes) + " bytes";
  return false;
}

long StatusFromLine(const std::string& line) {
  const size_t sp = line.find(' ');
  if (sp == std::string::npos) return 0;
  return std::strtol(line.c_str() + sp + 1, nullptr, 10);
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  if (!WithinLimit(ex, size * count)) return 0;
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
    if (IsRedirect(ex->status) && ex->has_location) {
      ex->refused = RedirectRefusal(*ex);
      if (!ex->refused.empty()) return 0;
    }
  } else if (line.size() > 9 && strncasecmp(line.data(), "location:", 9) == 0) {
    ex->has_location = true;
    ex->location = std::string(TrimSpacesAndTabs(line.substr(9)));
  } else if (ex->record_cookies && line.size() > 11 &&
             strncasecmp(line.data(), "set-cookie:", 11) == 0) {
    const std::string_view cookie = TrimSpacesAndTabs(line.substr(11));
    ex->cookies_set.emplace_back(TrimSpacesAndTabs(cookie.substr(0, cookie.find('='))));
  }
  return size * count;
}

// Runs on every socket curl opens, before it connects.
int OnSocket(void* limit, curl_socket_t fd, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) {
    SetUnacknowledgedLimit(fd, *static_cast<const std::chrono::milliseconds*>(limit));
  }
  return CURL_SOCKOPT_OK;
}

// Opens curl's sockets, keeping why one could not be opened: curl says only
// "Couldn't connect to server", which hides a process out of descriptors.
curl_socket_t OpenSocket(void* socket_errno, curlsocktype, curl_sockaddr* address) {
  const curl_socket_t fd = ::socket(address->family, address->socktype, address->protocol);
  if (fd == CURL_SOCKET_BAD) *static_cast<int*>(socket_errno) = errno;
  return fd;
}

// The failure to open a socket, in place of curl's text.
std::string SocketFailure(int errnum) {
  std::string text = "cannot open a socket: " + ErrnoText(errnum);
  if (errnum == EMFILE) {
    text +=
        " (the process holds as many descriptors as its limit allows: LimitNOFILE= of the "
        "unit, ulimit -n by hand)";
  } else if (errnum == ENFILE) {
    text += " (the system's table of open files is full)";
  }
  return text;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  if (!WithinLimit(ex, size * count)) return 0;
  if (ex->skip_body) return 0;  // not reached: the header callback stopped curl
  ex->body.append(data, size * count);
  return size * count;
}

struct X509Deleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

// What the check of the peer's certificate saw during one exchange.
struct PeerCheck {
  const std::string* ca_file = nullptr;  // trusted beside the system's roots; "" for none
  bool keep_presented = false;           // keep the certificate presented
  bool verifying = false;                // the chain and the name are checked
  X509Ptr presented;                     // of the exchange's last handshake
  bool no_subject_alt_name = false;
  bool certificate_dates = false;
};

// Runs in place of OpenSSL's own chain check, which it calls unchanged: it
// keeps the certificate the peer presented when asked to, notes a refusal
// for the certificate's dates, and refuses a certificate without subject
// alternative names, whose common name libcurl would still accept as its
// name. One reference per handshake, nothing more.
int CheckPeer(X509_STORE_CTX* store, void* arg) {
  auto* check = static_cast<PeerCheck*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (check->keep_presented && leaf != nullptr && X509_up_ref(leaf) == 1) {
    check->presented.reset(leaf);
  }
  const int ok = X509_verify_cert(store);
  if (!check->verifying) return ok;
  if (ok <= 0) {
    if (IsCertificateDateError(X509_STORE_CTX_get_error(store))) check->certificate_dates = true;
    return ok;
  }
  if (leaf != nullptr && !HasSubjectAltName(leaf)) {
    check->no_subject_alt_name = true;
    X509_STORE_CTX_set_error(store, X509_V_ERR_HOSTNAME_MISMATCH);
    return 0;
  }
  return ok;
}

// libcurl calls this for each new TLS connection, so plain http costs nothing.
CURLcode SetUpTls(CURL*, void* ssl_ctx, void* arg) {
  auto* check = static_cast<PeerCheck*>(arg);
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  if (!check->ca_file->empty() &&
      SSL_CTX_load_verify_locations(ctx, check->ca_file->c_str(), nullptr) != 1) {
    return CURLE_SSL_CACERT_BADFILE;
  }
  if (check->keep_presented || check->verifying) {
    SSL_CTX_set_cert_verify_callback(ctx, CheckPeer, check);
  }
  return CURLE_OK;
}

bool IsCertificateRefusal(CURLcode rc) {
  return rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_PINNEDPUBKEYNOTMATCH;
}

PeerFailureKind FailureKindOf(CURLcode rc, CURL* curl) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return PeerFailureKind::kUnreachable;
    case CURLE_OPERATION_TIMEDOUT: {
      // A limit reached before any connection stood: nobody answered.
      curl_off_t connected = 0;
      curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connected);
      return connected == 0 ? PeerFailureKind::kUnreachable : PeerFailureKind::kNoAnswer;
    }
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return PeerFailureKind::kNoAnswer;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return PeerFailureKind::kCertificate;
    default:
      return PeerFailureKind::kProtocol;
  }
}

// HTTP/1.1 to http and https URLs without a proxy, redirects followed.
void SetUpProtocol(CURL* c, const HttpClientSettings& settings, char* error) {
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // A transfer that reaches its time limit while the name is being looked up
  // ends at the limit instead of waiting for getaddrinfo, which silent name
  // servers hold for about 30 s. The cost: the resolver's thread is left to
  // finish the lookup on its own (a thread with its stack and the lookup's
  // memory, gone when glibc gives up), one per exchange that gave up this way.
  curl_easy_setopt(c, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // An empty proxy overrides the proxy variables of the environment.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  // With no proxy the exceptions do not matter; set, they spare curl a
  // search of the environment for no_proxy on every request.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, settings.max_redirects);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // 301/302/303 turn the POST into a GET; 307/308 repeat it.
  curl_easy_setopt(c, CURLOPT_POSTREDIR, 0L);
}

// How far the peer's certificate is trusted; `settings` and `peer` outlive
// the handle's transfers (the client's own copies).
void SetUpTrust(CURL* c, const HttpClientSettings& settings, PeerCheck* peer) {
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // Trust what OpenSSL trusts, so the router, the upload and the channel agree.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    curl_easy_setopt(c, CURLOPT_CAINFO, file);
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
    curl_easy_setopt(c, CURLOPT_CAPATH, dir);
  }
  if (settings.insecure || !settings.pinned_public_keys.empty()) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  // libcurl checks the pin whether or not it verifies the peer.
  if (!settings.pinned_public_keys.empty()) {
    curl_easy_setopt(c, CURLOPT_PINNEDPUBLICKEY, settings.pinned_public_keys.c_str());
  }
  peer->ca_file = &settings.ca_file;
  peer->keep_presented = settings.name_refused_key;
  peer->verifying = !settings.insecure && settings.pinned_public_keys.empty();
  if (peer->keep_presented || peer->verifying || !settings.ca_file.empty()) {
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, SetUpTls);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, peer);
  }
}

// Cookies, connection reuse and the time limits; `settings` outlives the
// handle's transfers (the client's own copy).
void SetUpReuseAndLimits(CURL* c, const HttpClientSettings& settings) {
  if (settings.keep_cookies) curl_easy_setopt(c, CURLOPT_COOKIEFILE, "");
  if (!settings.reuse_connections) {
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  }
  if (settings.timeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, Millis(settings.timeout));
  }
  if (settings.connect_timeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, Millis(settings.connect_timeout));
  }
  if (settings.unacknowledged_limit.count() > 0) {
    curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, OnSocket);
    curl_easy_setopt(c, CURLOPT_SOCKOPTDATA, &settings.unacknowledged_limit);
  }
}

}  // namespace

struct HttpClient::Handle {
  CURL* curl = nullptr;
  char error[CURL_ERROR_SIZE] = {};
  // When each cookie name was last set, by a count of Set-Cookie headers.
  std::unordered_map<std::string, uint64_t> cookie_set_at;
  uint64_t cookies_seen = 0;
  // The most cookies the store can hold: those counted when it was last
  // listed plus one per Set-Cookie since. Listing the store copies every
  // cookie, so it waits until the bound could be passed.
  size_t cookies_at_most = 0;
  // The request header list, kept while the content type stays the same.
  Slist headers;
  std::string headers_content_type;
  // What the exchange's handshakes showed of the peer's certificate.
  PeerCheck peer;
  // Why the exchange's last socket could not be opened; 0 when it was.
  int socket_errno = 0;
  ~Handle() {
    if (curl) curl_easy_cleanup(curl);
  }

  // The request header list for this content type, kept while it stays the same.
  void UseContentType(std::string_view content_type) {
    if (headers && headers_content_type == content_type) return;
    const std::string content_type_line = "Content-Type: " + std::string(content_type);
    Slist list(curl_slist_append(nullptr, content_type_line.c_str()));
    // No "Expect: 100-continue" pause before larger bodies.
    if (list && curl_slist_append(list.get(), "Expect:") == nullptr) list.reset();
    headers = std::move(list);
    headers_content_type = content_type;
  }

  // One POST of `body` to `url` with the headers of UseContentType, gathered
  // into `ex`; the certificate that the peer check kept goes to *presented.
  CURLcode Perform(const std::string& url, std::string_view body, Exchange* ex,
                   X509Ptr* presented) {
    error[0] = '\0';
    socket_errno = 0;
    peer.presented.reset();
    peer.no_subject_alt_name = false;
    peer.certificate_dates = false;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, ex);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, ex);
    const CURLcode rc = curl_easy_perform(curl);
    *presented = std::move(peer.presented);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
    return rc;
  }

  // Why an exchange that ended before any answer's header failed: libcurl's
  // text, but the certificate's own fault when the check found one, and the
  // pin of the certificate it refused.
  void DescribeFailure(CURLcode rc, X509* presented, PeerFailure* failure, std::string* err) const {
    *err = error[0] ? error : curl_easy_strerror(rc);
    failure->kind = FailureKindOf(rc, curl);
    failure->empty_reply = rc == CURLE_GOT_NOTHING;
    if (rc == CURLE_COULDNT_CONNECT && socket_errno != 0) *err = SocketFailure(socket_errno);
    if (!IsCertificateRefusal(rc)) return;
    if (peer.no_subject_alt_name) {
      *err = std::string("SSL certificate problem: ") + kNoSubjectAltNameText;
    }
    failure->certificate_dates = peer.certificate_dates;
    if (presented != nullptr) {
      const std::string pin = PublicKeyPin(presented);
      if (!pin.empty()) *err += " (the certificate's pin: " + pin + ")";
      failure->presented_pin = pin;
    }
  }

  // Keeps the store within kMaxCookies, dropping those set longest ago, so a
  // router that sets new cookies on every answer cannot grow it.
  void BoundCookies(const std::vector<std::string>& names_set) {
    if (names_set.empty()) return;  // only Set-Cookie adds to the store
    for (const std::string& name : names_set) cookie_set_at[name] = ++cookies_seen;
    cookies_at_most += names_set.size();
    if (cookies_at_most <= kMaxCookies) return;
    curl_slist* list = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_COOKIELIST, &list) != CURLE_OK) return;
    struct Cookie {
      std::string line;
      std::string name;
      uint64_t set_at;
    };
    std::vector<Cookie> jar;
    for (const curl_slist* item = list; item != nullptr; item = item->next) {
      // Netscape format: domain, tailmatch, path, secure, expires, name, value.
      std::string_view line = item->data;
      for (int field = 0; field < 5 && line.find('\t') != std::string_view::npos; ++field) {
        line.remove_prefix(line.find('\t') + 1);
      }
      std::string name(line.substr(0, line.find('\t')));
      const auto it = cookie_set_at.find(name);
      jar.push_back({item->data, std::move(name), it == cookie_set_at.end() ? 0 : it->second});
    }
    curl_slist_free_all(list);
    if (jar.size() > kMaxCookies) {
      std::stable_sort(jar.begin(), jar.end(),
                       [](const Cookie& a, const Cookie& b) { return a.set_at > b.set_at; });
      jar.resize(kMaxCookies);
      curl_easy_setopt(curl, CURLOPT_COOKIELIST, "ALL");
      for (const Cookie& cookie : jar) {
        curl_easy_setopt(curl, CURLOPT_COOKIELIST, cookie.line.c_str());
      }
    }
    cookies_at_most = jar.size();
    // Remember only names still held.
    if (cookie_set_at.size() > jar.size()) {
      std::unordered_map<std::string, uint64_t> kept;
      for (const Cookie& cookie : jar) {
        if (cookie.set_at != 0) kept[cookie.name] = cookie.set_at;
      }
      cookie_set_at.swap(kept);
    }
  }
};

HttpClient::HttpClient(const HttpClientSettings& settings)
    : handle_(std::make_unique<Handle>()), settings_(settings) {
  GlobalInitOnce();
  handle_->curl = curl_easy_init();
  CURL* c = handle_->curl;
  if (!c) return;
  SetUpProtocol(c, settings, handle_->error);
  SetUpTrust(c, settings_, &handle_->peer);
  SetUpReuseAndLimits(c, settings_);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &handle_->socket_errno);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
}

HttpClient::~HttpClient() = default;

bool HttpClient::Post(const std::string& url, std::string_view body, std::string_view content_type,
                      HttpResponse* response, std::string* err, BodyRedirects body_redirects) {
  *response = HttpResponse();
  CURL* c = handle_->curl;
  if (!c) {
    *err = "http client unavailable";
    return false;
  }
  Exchange ex;
  ex.curl = c;
  ex.skip_body = settings_.skip_body;
  ex.record_cookies = settings_.keep_cookies;
  ex.body_redirects = body_redirects;
  ex.max_answer_bytes = settings_.max_answer_bytes;
  handle_->UseContentType(content_type);
  X509Ptr presented;
  const CURLcode rc = handle_->Perform(url, body, &ex, &presented);

  char* effective = nullptr;
  curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
  response->effective_url = effective ? effective : url;
  if (settings_.keep_cookies) handle_->BoundCookies(ex.cookies_set);
  if (!ex.refused.empty()) {
    *err = ex.refused;
    response->failure.kind = PeerFailureKind::kProtocol;
    return false;
  }
  const bool got_header = ex.header_done;
  if (rc != CURLE_OK) {
    const bool stopped_for_body = rc == CURLE_WRITE_ERROR && ex.stopped;
    if (!got_header) {
      handle_->DescribeFailure(rc, presented.get(), &response->failure, err);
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
  handle_->cookie_set_at.clear();
  handle_->cookies_at_most = 0;
}

}  // namespace orvel
