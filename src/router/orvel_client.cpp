#include "router/orvel_client.h"

#include <cmath>
#include <optional>

#include "platform/ascii.h"
#include "platform/crypto.h"
#include "platform/json_reader.h"
#include "platform/json_writer.h"
#include "platform/log.h"
#include "platform/quote.h"
#include "platform/secret_mask.h"
#include "router/router_messages.h"

namespace orvel {
namespace {

constexpr std::string_view kPasswordPrefix = "pfix_73";
constexpr std::string_view kJson = "application/json";

// Ten requests per exchange at most, the first and nine redirects, as the
// router session has always counted. An upload counts its redirects instead
// and follows ten (basic_info_upload.cpp): each keeps its own bound, so that
// no peer finds a hop refused that used to be followed.
constexpr long kMaxRedirects = 9;

std::string TrimTrailingSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::chrono::milliseconds ToMillis(std::chrono::nanoseconds d) {
  // Round a positive sub-millisecond limit up so it still limits.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d);
  if (d.count() > 0 && ms.count() == 0) ms = std::chrono::milliseconds(1);
  return ms;
}

// The router's result code, truncated toward zero; none when "Result" is
// missing or not a number.
std::optional<double> ResultCode(const JsonObject& answer) {
  const JsonValue* result = answer.Find("Result");
  if (!result || !result->AsNumber()) return std::nullopt;
  return std::trunc(*result->AsNumber());
}

std::string Lowercase(std::string s) {
  for (char& c : s) c = AsciiLower(c);
  return s;
}

HttpClientSettings RouterHttpSettings(const OrvelClientSettings& settings) {
  HttpClientSettings http;
  http.insecure = settings.insecure;
  http.ca_file = settings.ca_file;
  http.keep_cookies = true;
  http.timeout = ToMillis(settings.timeout);
  http.max_redirects = kMaxRedirects;
  http.max_answer_bytes = kMaxRouterAnswerBytes;
  http.pinned_public_keys = settings.pinned_public_keys;
  // Most routers present a certificate of their own making: a refusal tells
  // the admin what to pin.
  http.name_refused_key = true;
  return http;
}

// More distinct calls than the queries make; beyond it bodies are built per call.
constexpr size_t kMaxCachedCalls = 16;

std::string BuildLoginBody(const std::string& username, const std::string& password) {
  const auto [passwd, pass] = OrvelClient::processPassword(password);
  JsonObject::Members body;
  body["pass"] = JsonValue::String(pass);
  body["passwd"] = JsonValue::String(passwd);
  body["remember_password"] = JsonValue::String("true");
  body["username"] = JsonValue::String(username);
  JsonWriter writer;
  writer.Object(JsonObject(std::move(body)));
  return writer.Take();
}

}  // namespace

OrvelClient::OrvelClient(const OrvelClientSettings& settings, SteadyNow now)
    : base_url_(TrimTrailingSlashes(settings.orvel_url)),
      username_(settings.username),
      password_(settings.password),
      login_url_(base_url_ + "/Action/login"),
      action_url_(base_url_ + "/Action/call"),
      login_body_(BuildLoginBody(username_, password_)),
      now_(std::move(now)),
      http_(std::make_unique<HttpClient>(RouterHttpSettings(settings))) {}

std::unique_ptr<OrvelClient> NewOrvelClient(const OrvelClientSettings& settings) {
  return std::make_unique<OrvelClient>(settings);
}

std::pair<std::string, std::string> OrvelClient::processPassword(std::string_view password) {
  std::string prefixed(kPasswordPrefix);
  prefixed.append(password);
  return {Md5Hex(password), Base64Encode(prefixed)};
}

std::string OrvelClient::CallBody(std::string_view func_name, std::string_view action,
                                  const JsonObject* param) {
  // Keys in ascending order, as a decoded object would be written.
  JsonWriter writer;
  writer.BeginObject();
  writer.StringField("action", action);
  writer.StringField("func_name", func_name);
  if (param) {
    writer.Key("param");
    writer.Object(*param);
  }
  writer.EndObject();
  return writer.Take();
}

const std::string& OrvelClient::CallBodyLocked(std::string_view func_name, std::string_view action,
                                               const JsonObject* param) {
  for (const CachedCall& call : call_bodies_) {
    if (call.func_name == func_name && call.action == action &&
        call.has_param == (param != nullptr) && (!param || SameJson(call.param, *param))) {
      return call.body;
    }
  }
  if (call_bodies_.size() == kMaxCachedCalls) {
    uncached_body_ = CallBody(func_name, action, param);
    return uncached_body_;
  }
  call_bodies_.push_back({std::string(func_name), std::string(action), param != nullptr,
                          param ? *param : JsonObject(), CallBody(func_name, action, param)});
  return call_bodies_.back().body;
}

size_t OrvelClient::CachedCallBodies() const {
  MutexLock lock(mu_);
  return call_bodies_.size();
}

std::chrono::seconds OrvelClient::RefusalWait() const {
  MutexLock lock(mu_);
  return backoff_.Wait();
}

bool OrvelClient::IsLoggedIn() const {
  MutexLock lock(mu_);
  return logged_in_;
}

bool OrvelClient::Login(bool* refused) {
  MutexLock lock(mu_);
  const LoginOutcome outcome = LoginLocked();
  if (refused) *refused = outcome == LoginOutcome::kRefused;
  return outcome == LoginOutcome::kAccepted;
}

void OrvelClient::SetExchangeHook(std::function<void()> hook) {
  MutexLock lock(mu_);
  exchange_hook_ = std::move(hook);
}

RouterStatus OrvelClient::Status() const {
  MutexLock lock(status_mu_);
  return status_;
}

void OrvelClient::Record(RouterHealth health, const PeerFailure& failure, std::string error) {
  MutexLock lock(status_mu_);
  status_ = {health, failure, std::move(error)};
}

bool OrvelClient::PostLocked(const std::string& url, const std::string& body,
                             HttpResponse* response, std::string* err,
                             BodyRedirects body_redirects) {
  const bool answered = http_->Post(url, body, kJson, response, err, body_redirects);
  if (answered) clock_notice_.AfterSuccess();
  if (exchange_hook_) exchange_hook_();
  return answered;
}

OrvelClient::LoginOutcome OrvelClient::LoginLocked() {
  HttpResponse response;
  std::string err;
  // The body holds the password: a 307 or 308 must not carry it elsewhere.
  if (!PostLocked(login_url_, login_body_, &response, &err, BodyRedirects::kSameOrigin)) {
    std::string error = MaskUserInfoPasswords("Post " + QuoteString(login_url_) + ": " + err);
    Log(kLoginRequestError, {error});
    clock_notice_.Tell(response.failure.certificate_dates);
    Record(RouterHealth::kNoAnswer, response.failure, std::move(error));
    return LoginOutcome::kFailed;
  }
  if (response.status != 200) {
    Record(RouterHealth::kBadAnswer, {PeerFailureKind::kStatus, response.status, ""});
    return LoginOutcome::kFailed;
  }
  const JsonObjectPtr answer = DecodeJsonObject(response.body);
  std::optional<double> code;
  if (!answer) {
    // Some firmware answers a good login with a redirect to a page; only a
    // landing page that is not a login page counts as success.
    if (Lowercase(response.effective_url).find("login") != std::string::npos) {
      Record(RouterHealth::kBadAnswer);
      return LoginOutcome::kFailed;
    }
  } else if (code = ResultCode(*answer); !code) {
    // Without a numeric code the answer says nothing about the password (a
    // router still starting, say), so only a code that says no is a refusal.
    Record(RouterHealth::kBadAnswer);
    return LoginOutcome::kFailed;
  } else if (*code != kLoginAccepted) {
    Record(RouterHealth::kRefused);
    if (backoff_.Refused(now_())) Log(kLoginFailed);
    return LoginOutcome::kRefused;
  }
  logged_in_ = true;
  backoff_.Accepted();
  Record(RouterHealth::kAnswering);
  return LoginOutcome::kAccepted;
}

bool OrvelClient::CallLoginLocked() {
  // Giving up at once keeps the tick on its schedule with the fallback figures.
  if (!backoff_.MayTry(now_())) return false;
  return LoginLocked() == LoginOutcome::kAccepted;
}

JsonObjectPtr OrvelClient::CallAPI(std::string_view func_name, std::string_view action,
                                   const JsonObject* param) {
  MutexLock lock(mu_);
  const std::string& body = CallBodyLocked(func_name, action, param);
  for (int relogins = 0;; ++relogins) {
    if (!logged_in_ && !CallLoginLocked()) return nullptr;
    HttpResponse response;
    std::string err;
    if (!PostLocked(action_url_, body, &response, &err, BodyRedirects::kAnyOrigin)) {
      Record(RouterHealth::kNoAnswer, response.failure,
             MaskUserInfoPasswords("Post " + QuoteString(action_url_) + ": " + err));
      return nullptr;
    }
    if (response.status != 200) {
      Record(RouterHealth::kBadAnswer, {PeerFailureKind::kStatus, response.status, ""});
      return nullptr;
    }
    JsonObjectPtr answer = DecodeJsonObject(response.body);
    const std::optional<double> code = answer ? ResultCode(*answer) : std::nullopt;
    if (code == kCallSucceeded) {
      Record(RouterHealth::kAnswering);
      return answer;
    }
    if (code != kLoginLost) {
      Record(RouterHealth::kBadAnswer);
      return nullptr;
    }
    logged_in_ = false;
    http_->ClearCookies();
    if (relogins == kMaxReloginsPerCall) return nullptr;
    if (!CallLoginLocked()) return nullptr;
  }
}

}  // namespace orvel
