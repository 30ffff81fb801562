// A scriptable Orvel router on 127.0.0.1 (or an address the test names) for tests and the
// simulator: the login and call endpoints with a session cookie, per-function answers, and switches
// for lost logins, delays, odd statuses and raw bodies. Every request is recorded. Thread-safe;
// handlers run on the server's threads.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/mutex.h"

namespace httplib {
class Server;
}

namespace orvel::sim {

struct RouterRequest {
  std::string method;
  std::string path;
  std::string body;
  std::string cookie;               // the Cookie header as received
  std::string func_name;            // calls only
  std::optional<std::string> type;  // "TYPE" of the parameter object
  bool has_param = false;
};

struct RouterReply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};
};

class FakeRouter {
 public:
  struct Config {
    std::string username = "admin";
    std::string password = "tulip";
    std::string cert_pem;  // both set: serve HTTPS
    std::string key_pem;
    // Sessions held at once; a login beyond them ends the oldest. One, as
    // the tests assume; the simulator holds one per client it may serve.
    int sessions = 1;
  };
  // Gives the "Data" JSON text for a call, or nullopt for none.
  using DataProvider = std::function<std::optional<std::string>(
      const std::string& func_name, const std::optional<std::string>& type)>;
  using Handler = std::function<RouterReply(const RouterRequest&)>;
  using Override = std::function<std::optional<RouterReply>(const RouterRequest&)>;

  FakeRouter();
  explicit FakeRouter(Config config);
  ~FakeRouter();
  FakeRouter(const FakeRouter&) = delete;
  FakeRouter& operator=(const FakeRouter&) = delete;

  // Routes must be added before Start.
  void AddRoute(const std::string& method, const std::string& path, Handler handler);
  // Binds `host` (an IPv4 address) on `port`, 0: a free one.
  bool Start(int port = 0, const std::string& host = "127.0.0.1");
  void Stop() EXCLUDES(mu_);

  int port() const { return port_; }
  std::string BaseURL() const;

  // Answer for func_name (and TYPE, when given); the most specific wins.
  void SetData(const std::string& func_name, const std::string& data_json) EXCLUDES(mu_);
  void SetData(const std::string& func_name, const std::string& type, const std::string& data_json)
      EXCLUDES(mu_);
  void SetDataProvider(DataProvider provider) EXCLUDES(mu_);
  // Consulted before the built-in behaviour of both endpoints.
  void SetOverride(Override override_fn) EXCLUDES(mu_);
  // The next n calls find their login lost (n < 0: all of them).
  void LoseLoginForCalls(int n) EXCLUDES(mu_);
  void SetDelay(std::chrono::milliseconds delay) EXCLUDES(mu_);
  // As an admin does: later logins need `password`, and the sessions of the
  // old one end (their calls are answered 10014).
  void SetPassword(const std::string& password) EXCLUDES(mu_);
  // Tunes the HTTP server (keep-alive, threads); before Start.
  void ConfigureServer(const std::function<void(httplib::Server&)>& configure) {
    configure(*server_);
  }
  // Off: requests are no longer kept, for a router that runs for hours.
  void SetRecordRequests(bool record) EXCLUDES(mu_);

  std::vector<RouterRequest> Requests() const EXCLUDES(mu_);
  std::vector<std::string> CallNames() const;  // "func|TYPE" or "func" per call, in order
  int logins() const { return logins_; }
  int refused_logins() const { return refused_logins_; }  // answered "bad credentials"
  int calls() const { return calls_; }
  void ClearRequests() EXCLUDES(mu_);

 private:
  RouterReply HandleLogin(const RouterRequest& req) EXCLUDES(mu_);
  RouterReply HandleCall(const RouterRequest& req) EXCLUDES(mu_);
  void Serve(const RouterRequest& req, const Handler& handler, void* response) EXCLUDES(mu_);
  void SleepUnlessStopping(std::chrono::milliseconds d) EXCLUDES(mu_);
  void EndSessions() REQUIRES(mu_);

  Config config_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::string host_ = "127.0.0.1";
  bool valid_ = true;  // the TLS material loaded

  mutable Mutex mu_;
  CondVar stop_cv_;  // stopping_ set
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<RouterRequest> requests_ GUARDED_BY(mu_);
  bool record_requests_ GUARDED_BY(mu_) = true;
  std::map<std::string, std::string> data_ GUARDED_BY(mu_);
  DataProvider provider_ GUARDED_BY(mu_);
  Override override_ GUARDED_BY(mu_);
  int lose_login_ GUARDED_BY(mu_) = 0;
  std::chrono::milliseconds delay_ GUARDED_BY(mu_){0};
  std::string password_ GUARDED_BY(mu_);
  std::set<std::string> sessions_ GUARDED_BY(mu_);         // the valid session ids
  std::deque<std::string> session_order_ GUARDED_BY(mu_);  // the same, oldest first
  int session_counter_ GUARDED_BY(mu_) = 0;
  std::atomic<int> logins_{0};
  std::atomic<int> refused_logins_{0};
  std::atomic<int> calls_{0};
};

}  // namespace orvel::sim
