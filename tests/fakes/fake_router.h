// A scriptable Orvel router on 127.0.0.1 for tests and the simulator: the
// login and call endpoints with a session cookie, per-function answers, and
// switches for lost logins, delays, odd statuses and raw bodies. Every request
// is recorded. Thread-safe; handlers run on the server's threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace orvel::testing {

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
  bool Start(int port = 0);  // binds 127.0.0.1 on `port`, 0: a free one
  void Stop();

  int port() const { return port_; }
  std::string base_url() const;

  // Answer for func_name (and TYPE, when given); the most specific wins.
  void SetData(const std::string& func_name, const std::string& data_json);
  void SetData(const std::string& func_name, const std::string& type, const std::string& data_json);
  void SetDataProvider(DataProvider provider);
  // Consulted before the built-in behaviour of both endpoints.
  void SetOverride(Override override_fn);
  // The next n calls find their login lost (n < 0: all of them).
  void LoseLoginForCalls(int n);
  void SetDelay(std::chrono::milliseconds delay);
  // Tunes the HTTP server (keep-alive, threads); before Start.
  void ConfigureServer(const std::function<void(httplib::Server&)>& configure) {
    configure(*server_);
  }
  // Off: requests are no longer kept, for a router that runs for hours.
  void SetRecordRequests(bool record);

  std::vector<RouterRequest> Requests() const;
  std::vector<std::string> CallNames() const;  // "func|TYPE" or "func" per call, in order
  int logins() const { return logins_; }
  int calls() const { return calls_; }
  void ClearRequests();

 private:
  RouterReply HandleLogin(const RouterRequest& req);
  RouterReply HandleCall(const RouterRequest& req);
  void Serve(const RouterRequest& req, const Handler& handler, void* response);
  void SleepUnlessStopping(std::chrono::milliseconds d);

  Config config_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  bool valid_ = true;  // the TLS material loaded

  mutable std::mutex mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::vector<RouterRequest> requests_;
  bool record_requests_ = true;
  std::map<std::string, std::string> data_;
  DataProvider provider_;
  Override override_;
  int lose_login_ = 0;
  std::chrono::milliseconds delay_{0};
  std::string session_;  // current valid session id
  int session_counter_ = 0;
  std::atomic<int> logins_{0};
  std::atomic<int> calls_{0};
};

}  // namespace orvel::testing
