// The session with the router's management API: logs in, carries the login
// cookie, makes API calls and logs in again when the router reports the login
// lost. A login the router refuses (a wrong user name or password) is said once
// per streak and holds back the logins of later calls for a while (see
// login_backoff.h), so an old password cannot lock the router's account. Built
// once at start-up and called from the main thread. Login and CallAPI each
// hold the client's lock for their whole exchange (a call with its re-logins),
// so the session never changes halfway, and a call from another thread would
// be safe as well.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http_client.h"
#include "net/wrong_clock.h"
#include "platform/mutex.h"
#include "router/login_backoff.h"
#include "router/router_api.h"
#include "router/router_status.h"

namespace orvel {

struct OrvelClientSettings {
  std::string orvel_url;
  std::string username;
  std::string password;
  std::chrono::nanoseconds timeout{0};  // per exchange; zero or less means none
  bool insecure = false;
  // The router's public-key pins in libcurl's form, or "" for none: with pins
  // its certificate is trusted by its key alone (HttpClientSettings).
  std::string pinned_public_keys;
  std::string ca_file{};  // PEM certificates trusted beside the system's; "" for none
};

// Result codes of the router's answers.
inline constexpr double kLoginAccepted = 10000;
inline constexpr double kCallSucceeded = 30000;
inline constexpr double kLoginLost = 10014;

// An answer beyond this fails its call, so a router cannot make the agent
// hold more than this per call, whatever the time limit.
inline constexpr size_t kMaxRouterAnswerBytes = 4 * 1024 * 1024;

// A call answered "login lost" logs in again and repeats at most this often,
// so a router that keeps rejecting fresh logins cannot hold the loop forever.
inline constexpr int kMaxReloginsPerCall = 3;

class OrvelClient : public RouterApi {
 public:
  explicit OrvelClient(const OrvelClientSettings& settings, SteadyNow now = SteadyClock::now);

  // The "passwd" (MD5 hex) and "pass" (Base64 of a fixed prefix and the
  // password) values of the login body, in that order.
  static std::pair<std::string, std::string> processPassword(std::string_view password);

  // One login exchange, sent whatever the refusal wait says; true when the
  // router accepted it. Logs transport failures, and the refusal that opens a
  // streak. `refused`, when given, tells whether the router answered that the
  // user name or password is wrong, as opposed to no usable answer at all.
  bool Login(bool* refused = nullptr) EXCLUDES(mu_);

  // Gives none at once, without a request, when the call would have to log in
  // while the refusal wait lasts.
  JsonObjectPtr CallAPI(std::string_view func_name, std::string_view action,
                        const JsonObject* param) override EXCLUDES(mu_);

  // Runs after every exchange with the router (a login or a call), on the
  // thread that made it, while the client's lock is held: from there it may
  // read Status() and nothing else of this client. The reporting loop counts
  // each exchange as progress.
  void SetExchangeHook(std::function<void()> hook) EXCLUDES(mu_);

  // The wait that the latest refusal began; zero outside a refusal streak.
  std::chrono::seconds RefusalWait() const EXCLUDES(mu_);

  // What the latest exchange came to. A call held back by the refusal wait
  // makes no exchange and leaves the refusal in place. Any thread.
  RouterStatus Status() const EXCLUDES(status_mu_);

  const std::string& BaseURL() const { return base_url_; }
  const std::string& LoginURL() const { return login_url_; }
  const std::string& ActionURL() const { return action_url_; }
  bool IsLoggedIn() const EXCLUDES(mu_);

  // The exact bodies sent, for tests.
  const std::string& LoginBody() const { return login_body_; }
  static std::string CallBody(std::string_view func_name, std::string_view action,
                              const JsonObject* param);

  // How many call bodies are held for reuse, for tests.
  size_t CachedCallBodies() const EXCLUDES(mu_);

 private:
  // A call body kept for the next call with the same name, action and
  // parameters: the queries repeat the same few calls on every tick.
  struct CachedCall {
    std::string func_name;
    std::string action;
    bool has_param = false;
    JsonObject param;
    std::string body;
  };

  enum class LoginOutcome { kAccepted, kRefused, kFailed };

  LoginOutcome LoginLocked() REQUIRES(mu_);
  void Record(RouterHealth health, const PeerFailure& failure = {}, std::string error = "")
      EXCLUDES(status_mu_);
  // The login a call needs, unless the refusal wait holds it back.
  bool CallLoginLocked() REQUIRES(mu_);
  bool PostLocked(const std::string& url, const std::string& body, HttpResponse* response,
                  std::string* err, BodyRedirects body_redirects) REQUIRES(mu_);
  const std::string& CallBodyLocked(std::string_view func_name, std::string_view action,
                                    const JsonObject* param) REQUIRES(mu_);

  const std::string base_url_;
  const std::string username_;
  const std::string password_;
  const std::string login_url_;
  const std::string action_url_;
  const std::string login_body_;
  const SteadyNow now_;
  // Held for a whole login, and for a whole call with its re-logins, so that
  // the session (cookies and logged-in flag) changes as one.
  mutable Mutex mu_;
  const std::unique_ptr<HttpClient> http_ PT_GUARDED_BY(mu_);
  bool logged_in_ GUARDED_BY(mu_) = false;
  LoginBackoff backoff_ GUARDED_BY(mu_);
  std::vector<CachedCall> call_bodies_ GUARDED_BY(mu_);
  std::string uncached_body_ GUARDED_BY(mu_);
  std::function<void()> exchange_hook_ GUARDED_BY(mu_);
  // A login refused for the certificate's dates may be the clock's fault.
  WrongClockNotice clock_notice_;
  // A leaf, taken under mu_ by the exchanges and alone by readers, so that
  // the status line can be read from the exchange hook.
  mutable Mutex status_mu_ ACQUIRED_AFTER(mu_);
  RouterStatus status_ GUARDED_BY(status_mu_);
};

std::unique_ptr<OrvelClient> NewOrvelClient(const OrvelClientSettings& settings);

}  // namespace orvel
