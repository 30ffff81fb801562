/*
 * Runs an in-process HTTP server that plays a router: a login request earns a session cookie, and
 * call requests carrying that cookie get canned or computed JSON. Each route's lambda turns the
 * HTTP request into a RouterRequest and passes it to Serve, which records it, asks the override,
 * falls back to the route's handler, waits out the delays and fills in the response. Handlers and
 * setters share the answers, sessions and switches under mu_, while user callbacks run without it.
 * Add routes first, then Start; the destructor calls Stop.
 */
#include "sim/fake_router.h"

#include <httplib.h>

#include <algorithm>

#include "platform/crypto.h"
#include "platform/json_reader.h"
#include "sim/http_server.h"

namespace orvel::sim {
namespace {

std::string Quoted(const std::string* s) { return s ? *s : std::string(); }

// The value of the cookie `name` in a Cookie header, or "" when it has none.
std::string CookieValue(const std::string& header, const std::string& name) {
  size_t start = 0;
  while (start <= header.size()) {
    size_t end = header.find(';', start);
    if (end == std::string::npos) end = header.size();
    std::string item = header.substr(start, end - start);
    while (!item.empty() && item.front() == ' ') item.erase(0, 1);
    // The size check keeps item[name.size()] in range, and the '=' check rejects longer names: for
    // "sess_key", the item "sess_key=s1" gives "s1" but "sess_key2=s1" does not match.
    if (item.size() > name.size() && item.compare(0, name.size(), name) == 0 &&
        item[name.size()] == '=') {
      return item.substr(name.size() + 1);
    }
    start = end + 1;
  }
  return "";
}

}  // namespace

FakeRouter::FakeRouter() : FakeRouter(Config{}) {}

// password_ is read from config_, not from the moved-from parameter, so config_ must stay declared
// before password_.
FakeRouter::FakeRouter(Config config) : config_(std::move(config)), password_(config_.password) {
  server_ = MakeHttpServer(config_.cert_pem, config_.key_pem);
  if (!server_) {
    // Keep a server for the routes; Start reports the failure.
    server_ = std::make_unique<httplib::Server>();
    valid_ = false;
  }
  AddRoute("POST", "/Action/login", [this](const RouterRequest& r) { return HandleLogin(r); });
  AddRoute("POST", "/Action/call", [this](const RouterRequest& r) { return HandleCall(r); });
}

FakeRouter::~FakeRouter() { Stop(); }

void FakeRouter::AddRoute(const std::string& method, const std::string& path, Handler handler) {
  // Captures the handler by value because the server keeps this lambda after AddRoute has
  // returned.
  auto serve = [this, method, handler](const httplib::Request& in, httplib::Response& out) {
    RouterRequest req;
    req.method = method;
    req.path = in.path;
    req.body = in.body;
    req.cookie = in.get_header_value("Cookie");
    Serve(req, handler, &out);
  };
  if (method == "GET") {
    server_->Get(path, serve);
  } else {
    server_->Post(path, serve);
  }
}

void FakeRouter::Serve(const RouterRequest& raw, const Handler& handler, void* response) {
  auto& out = *static_cast<httplib::Response*>(response);
  RouterRequest req = raw;
  if (req.path == "/Action/call") {
    // A body that does not decode leaves func_name empty and type unset; the request is still
    // recorded and answered.
    if (JsonObjectPtr body = DecodeJsonObject(req.body)) {
      req.func_name = Quoted(MemberString(body.get(), "func_name"));
      if (const JsonObject* param = MemberObject(body.get(), "param")) {
        req.has_param = true;
        if (const std::string* type = MemberString(param, "TYPE")) req.type = *type;
      }
    }
  }
  Override override_fn;
  std::chrono::milliseconds delay;
  {
    // Copies the settings so that the override runs without mu_; it can then call setters such as
    // SetData without deadlocking.
    MutexLock lock(mu_);
    if (record_requests_) requests_.push_back(req);
    override_fn = override_;
    delay = delay_;
  }
  std::optional<RouterReply> reply;
  if (override_fn) reply = override_fn(req);
  // An override that replies bypasses the handler, so logins_ and calls_ do not count that
  // request.
  if (!reply) reply = handler(req);
  // The global and per-reply delays add up: 100 ms and 50 ms hold the response for 150 ms.
  SleepUnlessStopping(delay + reply->delay);
  out.status = reply->status;
  for (const auto& [name, value] : reply->headers) out.set_header(name, value);
  out.set_content(reply->body, "application/json");
}

void FakeRouter::SleepUnlessStopping(std::chrono::milliseconds d) {
  if (d.count() <= 0) return;
  MutexLock lock(mu_);
  // The wait releases mu_, so other requests proceed meanwhile. stopping_ is never reset, so
  // delays after Stop end at once.
  stop_cv_.WaitFor(mu_, d, [this]() REQUIRES(mu_) { return stopping_; });
}

RouterReply FakeRouter::HandleLogin(const RouterRequest& req) {
  ++logins_;
  const JsonObjectPtr body = DecodeJsonObject(req.body);
  const std::string user = Quoted(MemberString(body.get(), "username"));
  const std::string passwd = Quoted(MemberString(body.get(), "passwd"));
  const std::string pass = Quoted(MemberString(body.get(), "pass"));
  RouterReply reply;
  MutexLock lock(mu_);
  // Both forms of the password must match: its MD5 hex in "passwd", and the Base64 of the prefixed
  // text in "pass".
  const bool ok = body && user == config_.username && passwd == Md5Hex(password_) &&
                  pass == Base64Encode("pfix_73" + password_);
  if (!ok) {
    ++refused_logins_;
    reply.body = R"({"Result":10001,"ErrMsg":"bad credentials"})";
    return reply;
  }
  // The counter never goes back, so a cookie from an ended session cannot become valid again.
  const std::string session = "s" + std::to_string(++session_counter_);
  sessions_.insert(session);
  // With sessions = 1, a login that adds "s2" after "s1" makes the size 2, and "s1" is dropped. A
  // limit of 0 or less counts as 1, so the new session survives.
  session_order_.push_back(session);
  // The oldest session ends when a login would keep more than the router holds.
  while (session_order_.size() > static_cast<size_t>(std::max(1, config_.sessions))) {
    sessions_.erase(session_order_.front());
    session_order_.pop_front();
  }
  reply.headers.emplace_back("Set-Cookie", "sess_key=" + session + "; Path=/; HttpOnly");
  reply.body = R"({"Result":10000})";
  return reply;
}

RouterReply FakeRouter::HandleCall(const RouterRequest& req) {
  ++calls_;
  RouterReply reply;
  std::optional<std::string> data;
  DataProvider provider;
  {
    MutexLock lock(mu_);
    const bool has_session = sessions_.count(CookieValue(req.cookie, "sess_key")) != 0;
    const bool lost = lose_login_ != 0;
    if (lost) {
      // A negative count is left alone and so never runs out. After LoseLoginForCalls(2), two
      // calls fail even if the client logs in between them, and the third needs a fresh login
      // because each loss ended the sessions.
      if (lose_login_ > 0) --lose_login_;
      EndSessions();
    }
    if (lost || !has_session) {
      reply.body = R"({"Result":10014})";
      return reply;
    }
    // Tries "func|TYPE" first, then the plain function name; the provider is asked only when
    // neither has an entry.
    auto it = req.type ? data_.find(req.func_name + "|" + *req.type) : data_.end();
    if (it == data_.end()) it = data_.find(req.func_name);
    if (it != data_.end()) data = it->second;
    if (!data) provider = provider_;
  }
  // Runs after mu_ is released, so a provider may call the setters.
  if (provider) data = provider(req.func_name, req.type);
  // The data is spliced in unescaped and must itself be valid JSON: [1] gives
  // {"Result":30000,"Data":[1]}.
  reply.body = data ? R"({"Result":30000,"Data":)" + *data + "}" : R"({"Result":30000})";
  return reply;
}

bool FakeRouter::Start(int port, const std::string& host) {
  if (!valid_) return false;
  host_ = host;
  port_ = StartHttpServer(*server_, &thread_, port, host_);
  return port_ > 0;
}

void FakeRouter::Stop() {
  {
    // Setting the flag under mu_ keeps a sleeping handler from missing the wake-up between its
    // check and its wait.
    MutexLock lock(mu_);
    stopping_ = true;
  }
  stop_cv_.NotifyAll();
  if (server_) server_->stop();
  // Not joinable when Start never launched the thread or an earlier Stop joined it, so repeated
  // calls are harmless.
  if (thread_.joinable()) thread_.join();
}

std::string FakeRouter::BaseURL() const {
  const bool tls = !config_.cert_pem.empty();
  return std::string(tls ? "https" : "http") + "://" + host_ + ":" + std::to_string(port_);
}

void FakeRouter::SetData(const std::string& func_name, const std::string& data_json) {
  MutexLock lock(mu_);
  data_[func_name] = data_json;
}

void FakeRouter::SetData(const std::string& func_name, const std::string& type,
                         const std::string& data_json) {
  MutexLock lock(mu_);
  data_[func_name + "|" + type] = data_json;
}

void FakeRouter::SetDataProvider(DataProvider provider) {
  MutexLock lock(mu_);
  provider_ = std::move(provider);
}

void FakeRouter::SetOverride(Override override_fn) {
  MutexLock lock(mu_);
  override_ = std::move(override_fn);
}

// Replaces any count still pending rather than adding to it; 0 switches the losses off.
void FakeRouter::LoseLoginForCalls(int n) {
  MutexLock lock(mu_);
  lose_login_ = n;
}

void FakeRouter::SetDelay(std::chrono::milliseconds delay) {
  MutexLock lock(mu_);
  delay_ = delay;
}

void FakeRouter::SetPassword(const std::string& password) {
  MutexLock lock(mu_);
  password_ = password;
  // Done under the same lock as the password change, so no call sees the new password with old
  // sessions.
  EndSessions();
}

// Clears both containers together, since the eviction in HandleLogin relies on them holding the
// same ids.
void FakeRouter::EndSessions() {
  sessions_.clear();
  session_order_.clear();
}

void FakeRouter::SetRecordRequests(bool record) {
  MutexLock lock(mu_);
  record_requests_ = record;
}

std::vector<RouterRequest> FakeRouter::Requests() const {
  MutexLock lock(mu_);
  return requests_;
}

std::vector<std::string> FakeRouter::CallNames() const {
  std::vector<std::string> names;
  // Requests() takes mu_ itself and returns a copy, so this loop must not hold the lock and needs
  // none.
  for (const RouterRequest& r : Requests()) {
    if (r.path != "/Action/call") continue;
    names.push_back(r.type ? r.func_name + "|" + *r.type : r.func_name);
  }
  return names;
}

void FakeRouter::ClearRequests() {
  MutexLock lock(mu_);
  requests_.clear();
}

}  // namespace orvel::sim
