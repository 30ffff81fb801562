// The built agent against routers that try to take the password elsewhere or
// to make the agent hold unbounded memory. Every run points the agent at
// servers on 127.0.0.1.
#include <httplib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent_command.h"
#include "fakes/child_process.h"
#include "fakes/logged.h"
#include "report/report_messages.h"
#include "router/router_messages.h"
#include "sim/fake_router.h"
#include "sim/http_server.h"
#include "sim/test_certs.h"

namespace orvel {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

std::vector<std::string> AgentArgs(const std::string& router, std::vector<std::string> extra) {
  std::vector<std::string> argv = {"-orvel-url", router, "-server", fakes::DeadURL()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return fakes::AgentArgv(argv);
}

TEST(HostileRouterTest, LoginRedirectsThatWouldLeakThePasswordFailTheLogin) {
  std::string err;
  const auto cert = sim::TestCert::Create(&err);
  ASSERT_TRUE(cert) << err;
  const sim::FakeRouter::Config tls{"admin", "tulip", cert->CertPem(), cert->KeyPem()};
  sim::FakeRouter plain, other(tls);
  ASSERT_TRUE(plain.Start());
  ASSERT_TRUE(other.Start());

  struct Case {
    int status;
    std::string location;  // path appended
    std::string error;     // in the login error line; empty: the login succeeds
  } cases[] = {
      {307, plain.BaseURL(), "redirect from https to http refused"},
      {302, plain.BaseURL(), "redirect from https to http refused"},
      {307, other.BaseURL(), "307 redirect to another origin refused"},
      {308, other.BaseURL(), "308 redirect to another origin refused"},
      {307, "", ""},  // the same origin
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " to " + c.location);
    sim::FakeRouter router(tls);
    std::atomic<bool> redirected{false};
    router.SetOverride([&](const sim::RouterRequest& req) -> std::optional<sim::RouterReply> {
      if (req.path != "/Action/login" || redirected.exchange(true)) return std::nullopt;
      sim::RouterReply reply;
      reply.status = c.status;
      reply.headers = {{"Location", c.location + "/Action/login"}};
      return reply;
    });
    ASSERT_TRUE(router.Start());
    plain.ClearRequests();
    other.ClearRequests();
    fakes::ChildProcess agent(AgentArgs(router.BaseURL(), {"-insecure"}));
    if (c.error.empty()) {
      EXPECT_TRUE(agent.WaitForStderr(kWsConnecting.Prefix(), 20s)) << agent.Stderr();
      continue;
    }
    EXPECT_TRUE(agent.Wait(20s).has_value());
    EXPECT_THAT(agent.Stderr(),
                HasSubstr(fakes::LoggedLine(kLoginRequestError, {"Post \"" + router.BaseURL() +
                                                                 "/Action/login\": " + c.error})));
    EXPECT_THAT(agent.Stderr(), HasSubstr(fakes::LoggedLine(kLoginFailed)));
    EXPECT_EQ(plain.Requests().size() + other.Requests().size(), 0u);
  }
}

constexpr size_t kChunk = 64 * 1024;

// A router that logs in and then answers calls in one of several hostile ways.
class HostileRouter {
 public:
  enum class Mode { kFine, kHugeBody, kEndlessBody, kCookieFlood };

  explicit HostileRouter(Mode mode) : mode_(mode), server_(sim::MakeHttpServer("", "")) {
    server_->Post("/Action/login", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Set-Cookie", "sess_key=s1; Path=/");
      res.set_content(R"({"Result":10000})", "application/json");
    });
    server_->Post("/Action/call",
                  [this](const httplib::Request&, httplib::Response& res) { Call(res); });
  }
  ~HostileRouter() {
    stopping_ = true;
    server_->stop();
    if (thread_.joinable()) thread_.join();
  }

  bool Start() {
    port_ = sim::StartHttpServer(*server_, &thread_);
    return port_ > 0;
  }
  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int calls() const { return calls_; }

 private:
  void Call(httplib::Response& res) {
    const int call = ++calls_;
    switch (mode_) {
      case Mode::kFine:
        break;
      case Mode::kHugeBody:
        res.set_content_provider(100 * 1024 * 1024, "application/json",
                                 [](size_t, size_t length, httplib::DataSink& sink) {
                                   const std::string chunk(std::min(length, kChunk), ' ');
                                   return sink.write(chunk.data(), chunk.size());
                                 });
        return;
      case Mode::kEndlessBody:
        res.set_chunked_content_provider("application/json",
                                         [this](size_t offset, httplib::DataSink& sink) {
                                           // Bounded for the test's sake at 64 times what the agent
                                           // may hold.
                                           if (stopping_ || offset > (size_t{256} << 20))
                                             return false;
                                           const std::string chunk(kChunk, ' ');
                                           return sink.write(chunk.data(), chunk.size());
                                         });
        return;
      case Mode::kCookieFlood:
        for (int i = 0; i < 40; ++i) {
          res.set_header("Set-Cookie", "f" + std::to_string(call) + "_" + std::to_string(i) + "=" +
                                           std::string(4000, 'v') + "; Path=/");
        }
        break;
    }
    res.set_content(R"({"Result":30000,"Data":{}})", "application/json");
  }

  const Mode mode_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> calls_{0};
};

// The peak resident memory of a process, in KiB, or -1.
long PeakKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Runs the agent without a time limit until the router has seen `calls`
// calls; its peak memory then, or -1 when it did not get that far.
long PeakAfterCalls(HostileRouter::Mode mode, int calls) {
  HostileRouter router(mode);
  if (!router.Start()) return -1;
  // A sanitizer build keeps freed memory for a while; keep that small so the
  // peak shows what the agent holds.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string asan_options =
      "ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":quarantine_size_mb=4";
  fakes::ChildProcess agent(AgentArgs(router.BaseURL(), {"-timeout", "0", "-interval", "0.05"}),
                            {asan_options});
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (router.calls() < calls && std::chrono::steady_clock::now() < until &&
         !agent.Wait(20ms).has_value()) {
  }
  if (router.calls() < calls) {
    ADD_FAILURE() << "calls: " << router.calls() << "\n" << agent.Stderr();
    return -1;
  }
  return PeakKiB(agent.pid());
}

struct MemoryCase {
  HostileRouter::Mode mode;
  int calls;
  long margin_kib;  // over the peak of a run against a well-behaved router
};

class HostileRouterMemoryTest : public ::testing::TestWithParam<MemoryCase> {};

TEST_P(HostileRouterMemoryTest, PeakStaysNearThatOfAWellBehavedRouter) {
  const long fine = PeakAfterCalls(HostileRouter::Mode::kFine, GetParam().calls);
  ASSERT_GT(fine, 0);
  const long peak = PeakAfterCalls(GetParam().mode, GetParam().calls);
  ASSERT_GT(peak, 0);
  EXPECT_LT(peak, fine + GetParam().margin_kib) << peak << " KiB, well-behaved: " << fine << " KiB";
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileRouterMemoryTest,
                         ::testing::Values(
                             // Each answer is cut off at 4 MiB; unbounded, one would hold 100 MiB.
                             MemoryCase{HostileRouter::Mode::kHugeBody, 20, 32 * 1024},
                             // Unbounded, the first call would never end.
                             MemoryCase{HostileRouter::Mode::kEndlessBody, 20, 32 * 1024},
                             // 160 KB of new cookies per answer: 32 MB after 200 answers if kept.
                             MemoryCase{HostileRouter::Mode::kCookieFlood, 200, 16 * 1024}));

}  // namespace
}  // namespace orvel
