// A stand-in for the monitoring server's basic-information upload endpoint on
// 127.0.0.1, for tests and the simulator. Every request, whatever its method
// and path, is recorded and answered with the configured reply; the reply can
// be delayed, hold back its body, or start a chain of redirects. Thread-safe:
// handlers and the observer run on the server's threads. Stop (or the
// destructor) ends every delay early and joins the server's threads.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/mutex.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace orvel::fakes {

struct UploadRequest {
  std::string method;
  std::string path;       // decoded
  std::string target;     // as sent: raw path, and "?" plus raw query when there is one
  std::string raw_query;  // after the first "?", as sent
  std::multimap<std::string, std::string> query;  // decoded, "+" read as a space
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  bool HasHeader(std::string_view name) const;      // name compared without case
  std::string Header(std::string_view name) const;  // first value, or ""
};

struct UploadReply {
  int status = 200;
  std::string body = R"({"status":"success","message":"ok"})";
  std::vector<std::pair<std::string, std::string>> headers;  // added to every answer
  // Before answering; capped at kMaxDelay.
  std::chrono::milliseconds delay{0};
  // Between the answer's header and a non-empty body; capped at kMaxDelay.
  std::chrono::milliseconds body_delay{0};
  // When set (301, 302, 303, 307 or 308), a request for any other path than
  // redirect_target is answered with this status and a relative Location: a
  // chain of redirect_hops redirects through "/hop/1", "/hop/2", ... that ends
  // at redirect_target, which gets the ordinary answer.
  int redirect_status = 0;
  int redirect_hops = 1;
  std::string redirect_target = "/redirected";
};

class FakeUploadServer {
 public:
  // Both set: serve HTTPS with this certificate and key (PEM texts).
  struct Config {
    std::string cert_pem;
    std::string key_pem;
  };
  using Observer = std::function<void(const UploadRequest&)>;

  static constexpr std::chrono::milliseconds kMaxDelay = std::chrono::seconds(60);
  static constexpr std::string_view kUploadPath = "/api/clients/uploadBasicInfo";

  FakeUploadServer();
  explicit FakeUploadServer(Config config);
  ~FakeUploadServer();
  FakeUploadServer(const FakeUploadServer&) = delete;
  FakeUploadServer& operator=(const FakeUploadServer&) = delete;

  bool Start();  // binds 127.0.0.1 on a free port
  void Stop() EXCLUDES(mu_);

  int port() const { return port_; }
  std::string BaseURL() const;  // "http://127.0.0.1:<port>" (https with TLS)

  void SetReply(UploadReply reply) EXCLUDES(mu_);
  // Called with each request once it is recorded, before it is answered.
  void SetObserver(Observer observer) EXCLUDES(mu_);

  std::vector<UploadRequest> Requests() const EXCLUDES(mu_);
  void ClearRequests() EXCLUDES(mu_);
  // Waits until at least n requests are recorded, at most `timeout`.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const EXCLUDES(mu_);

 private:
  void Handle(const httplib::Request& in, httplib::Response& out) EXCLUDES(mu_);
  void SleepUnlessStopping(std::chrono::milliseconds d) EXCLUDES(mu_);

  Config config_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable Mutex mu_;
  mutable CondVar cv_;  // stopping_ and requests_ changes
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<UploadRequest> requests_ GUARDED_BY(mu_);
  UploadReply reply_ GUARDED_BY(mu_);
  Observer observer_ GUARDED_BY(mu_);
};

}  // namespace orvel::fakes
