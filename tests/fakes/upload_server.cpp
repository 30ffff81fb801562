/*
 * Runs an HTTP or HTTPS server whose handlers all lead to Handle. That records the request, wakes
 * the threads in WaitForRequests, calls the observer, sits out the configured delay and then sends
 * a redirect or the ordinary reply. Test threads and handlers share the request list, the reply,
 * the observer and the stop flag under mu_. One condition variable serves both new requests and
 * stopping, so each wait checks its own condition again.
 */
#include "fakes/upload_server.h"

#include <httplib.h>
#include <strings.h>

#include <algorithm>

#include "sim/http_server.h"

namespace orvel::fakes {
namespace {

constexpr std::string_view kHopPrefix = "/hop/";

std::chrono::milliseconds Capped(std::chrono::milliseconds d) {
  return std::min(d, FakeUploadServer::kMaxDelay);
}

bool IsRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The hop number of "/hop/<k>", 0 for any other path.
int HopNumber(const std::string& path) {
  if (!path.starts_with(kHopPrefix)) return 0;
  // "/hop/2" gives 2; a tail that is not a number gives 0, as for a path outside the chain.
  return std::atoi(path.c_str() + kHopPrefix.size());
}

}  // namespace

bool UploadRequest::HasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) {
    // The lengths are compared first because strncasecmp sees only a prefix: "Content-Type-X"
    // would otherwise match "Content-Type".
    return h.first.size() == name.size() &&
           strncasecmp(h.first.data(), name.data(), name.size()) == 0;
  });
}

std::string UploadRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) {
      return value;
    }
  }
  return "";
}

FakeUploadServer::FakeUploadServer() : FakeUploadServer(Config{}) {}

FakeUploadServer::FakeUploadServer(Config config) : config_(std::move(config)) {
  server_ = sim::MakeHttpServer(config_.cert_pem, config_.key_pem);
  // Without a server nothing is registered, and Start reports the failure by returning false.
  if (!server_) return;
  auto handler = [this](const httplib::Request& in, httplib::Response& out) { Handle(in, out); };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Patch(".*", handler);
  server_->Delete(".*", handler);
  server_->Options(".*", handler);
}

FakeUploadServer::~FakeUploadServer() { Stop(); }

bool FakeUploadServer::Start() {
  if (!server_) return false;
  port_ = sim::StartHttpServer(*server_, &thread_);
  return port_ > 0;
}

// The flag is set and announced before the join, because a handler in the middle of a delay would
// otherwise hold up the server's thread for as long as kMaxDelay. A second call, such as the
// destructor's after an explicit Stop, finds no thread left to join.
void FakeUploadServer::Stop() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  cv_.NotifyAll();
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeUploadServer::BaseURL() const {
  const bool tls = !config_.cert_pem.empty() && !config_.key_pem.empty();
  return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void FakeUploadServer::SetReply(UploadReply reply) {
  MutexLock lock(mu_);
  reply_ = std::move(reply);
}

void FakeUploadServer::SetObserver(Observer observer) {
  MutexLock lock(mu_);
  observer_ = std::move(observer);
}

std::vector<UploadRequest> FakeUploadServer::Requests() const {
  MutexLock lock(mu_);
  return requests_;
}

void FakeUploadServer::ClearRequests() {
  MutexLock lock(mu_);
  requests_.clear();
}

bool FakeUploadServer::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  MutexLock lock(mu_);
  // Requests recorded before the call count too, unless ClearRequests has removed them.
  return cv_.WaitFor(mu_, timeout, [&]() REQUIRES(mu_) { return requests_.size() >= n; });
}

void FakeUploadServer::SleepUnlessStopping(std::chrono::milliseconds d) {
  if (d.count() <= 0) return;
  MutexLock lock(mu_);
  // A new request also notifies cv_, but the condition looks only at stopping_, so the delay goes
  // on.
  cv_.WaitFor(mu_, Capped(d), [this]() REQUIRES(mu_) { return stopping_; });
}

void FakeUploadServer::Handle(const httplib::Request& in, httplib::Response& out) {
  UploadRequest req;
  req.method = in.method;
  req.path = in.path;
  req.target = in.target;
  // Only the first "?" splits: "/a?b=1?c" gives "b=1?c".
  if (const size_t q = in.target.find('?'); q != std::string::npos) {
    req.raw_query = in.target.substr(q + 1);
  }
  req.query.insert(in.params.begin(), in.params.end());
  req.headers.assign(in.headers.begin(), in.headers.end());
  req.body = in.body;

  UploadReply reply;
  Observer observer;
  {
    // The reply and observer are copied so that the observer and the delays run without mu_. The
    // observer may therefore call SetReply or Requests, but a reply it sets takes effect from the
    // next request, not this one.
    MutexLock lock(mu_);
    requests_.push_back(req);
    reply = reply_;
    observer = observer_;
  }
  cv_.NotifyAll();
  if (observer) observer(req);

  SleepUnlessStopping(reply.delay);
  // Set before the redirect branch, so that redirects carry these headers too.
  for (const auto& [name, value] : reply.headers) out.set_header(name, value);

  if (IsRedirectStatus(reply.redirect_status) && req.path != reply.redirect_target) {
    // With redirect_hops 3, "/x" leads to "/hop/1", that to "/hop/2", and there next is 3, which
    // gives redirect_target: three redirects in all. A count of 1 or less goes straight to the
    // target.
    const int next = HopNumber(req.path) + 1;
    out.status = reply.redirect_status;
    out.set_header("Location", next >= reply.redirect_hops
                                   ? reply.redirect_target
                                   : std::string(kHopPrefix) + std::to_string(next));
    return;
  }

  out.status = reply.status;
  if (reply.body_delay.count() <= 0 || reply.body.empty()) {
    out.set_content(reply.body, "application/json");
    return;
  }
  // The provider runs after Handle has returned, so it shares ownership of the body instead of
  // referring to the local reply.
  const auto body = std::make_shared<std::string>(reply.body);
  const std::chrono::milliseconds body_delay = reply.body_delay;
  out.set_content_provider(
      body->size(), "application/json",
      [this, body, body_delay](size_t offset, size_t length, httplib::DataSink& sink) {
        // The header has gone out by now; the body waits.
        if (offset == 0) SleepUnlessStopping(body_delay);
        // Sends the piece asked for; only the one at offset 0 has waited, so a body sent in
        // several pieces is delayed once.
        return sink.write(body->data() + offset, length);
      });
}

}  // namespace orvel::fakes
