// Faults met by the built agent, as one table: the router going away and
// coming back, losing every login, never answering; the server closing every
// channel, never answering the upgrade, not reading. After each fault the
// samples must carry the router's figures again, descriptors and threads must
// be back where they were, and SIGTERM must end the process promptly. A second
// table sends SIGTERM while the agent waits in each state that can block.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>

#include "agent/agent_messages.h"
#include "agent_command.h"
#include "fakes/child_process.h"
#include "fakes/logged.h"
#include "fakes/proc_stats.h"
#include "fakes/silent_peer.h"
#include "fakes/wait_until.h"
#include "report/report_messages.h"
#include "sim/fake_router.h"
#include "sim/sim_vantle_server.h"

namespace orvel {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kWait = 20s;
// The agent ends within a second of SIGTERM; this bound only catches a hang
// (a blocked write alone used to hold the exit for up to 10 s).
constexpr auto kExitBound = 3s;
// The router's figures, and what shows them in a sample. Without the router
// the sample carries the agent's fallback memory size instead.
constexpr char kSysstat[] = R"({"cpu":[12.34],"memory":{"total":1048576,"used":40}})";
constexpr char kRouterMark[] = R"("usage":12.34)";
constexpr char kFallbackMark[] = "3221225472";

long Millis(Clock::duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// What the server received, counted.
class Received {
 public:
  sim::SimVantleServer::EventSink Sink() {
    return [this](sim::SimEvent kind, const std::string& text) {
      std::lock_guard<std::mutex> lock(mu_);
      if (kind == sim::SimEvent::kSample && text.find(kRouterMark) != std::string::npos) {
        ++router_samples_;
      } else if (kind == sim::SimEvent::kSample && text.find(kFallbackMark) != std::string::npos) {
        ++fallback_samples_;
      }
      ++counts_[static_cast<int>(kind)];
    };
  }
  size_t Count(sim::SimEvent kind) const {
    std::lock_guard<std::mutex> lock(mu_);
    return counts_[static_cast<int>(kind)];
  }
  size_t RouterSamples() const {
    std::lock_guard<std::mutex> lock(mu_);
    return router_samples_;
  }
  size_t FallbackSamples() const {
    std::lock_guard<std::mutex> lock(mu_);
    return fallback_samples_;
  }

 private:
  mutable std::mutex mu_;
  size_t counts_[8] = {};
  size_t router_samples_ = 0;    // with the router's figures
  size_t fallback_samples_ = 0;  // with the agent's fallbacks
};

// Holds the router's calls while closed; opening lets every held call go on.
class Gate {
 public:
  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
  }
  void Open() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = false;
    }
    cv_.notify_all();
  }
  void Pass() {
    std::unique_lock<std::mutex> lock(mu_);
    if (!closed_) return;
    ++held_;
    cv_.wait_for(lock, 60s, [this] { return !closed_; });
  }
  int Held() const {
    std::lock_guard<std::mutex> lock(mu_);
    return held_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  int held_ = 0;
};

// The router, the server and the agent of one test.
struct Rig {
  Gate gate;  // outlives the router, whose handlers may wait on it
  std::unique_ptr<sim::FakeRouter> router;
  Received received;
  std::unique_ptr<sim::SimVantleServer> server;
  std::unique_ptr<fakes::ChildProcess> agent;

  ~Rig() { gate.Open(); }

  bool StartRouter(int port = 0) {
    router = std::make_unique<sim::FakeRouter>();
    router->SetData("sysstat", kSysstat);
    router->SetOverride([this](const sim::RouterRequest&) -> std::optional<sim::RouterReply> {
      gate.Pass();
      return std::nullopt;
    });
    return router->Start(port);
  }
  bool StartServer(const sim::SimVantleServer::Options& options) {
    server = std::make_unique<sim::SimVantleServer>(options, received.Sink());
    std::string err;
    return server->Start(&err);
  }
  void StartAgent(const std::string& server_url, const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {
        "-orvel-url", router->BaseURL(), "-server", server_url, "-info-interval", "100", "-test"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    agent = std::make_unique<fakes::ChildProcess>(fakes::AgentArgv(argv));
  }
  // SIGTERM; the exit status, and how long the exit took.
  std::optional<int> Stop(Clock::duration* took) {
    const auto sent = Clock::now();
    agent->Signal(SIGTERM);
    const std::optional<int> status = agent->Wait(10s);
    *took = Clock::now() - sent;
    return status;
  }
  bool SamplesFromTheRouter(size_t more) {
    const size_t target = received.RouterSamples() + more;
    return fakes::WaitUntil([&] { return received.RouterSamples() >= target; });
  }
};

void ReportExit(const std::string& state, Clock::duration took) {
  ::testing::Test::RecordProperty("exit_ms", std::to_string(Millis(took)));
  std::cout << "exit after SIGTERM during " << state << ": " << Millis(took) << " ms\n";
}

// The agent's main thread waits in a sample write: its log has stopped while
// its channel socket holds data the server does not take.
bool WaitForBlockedWrite(fakes::ChildProcess& agent, uint16_t server_port) {
  int lines = -1;
  auto changed = Clock::now();
  return fakes::WaitUntil(
      [&] {
        const int now_lines = agent.CountInStderr(fakes::LoggedStart(kDebugSample));
        if (now_lines != lines) {
          lines = now_lines;
          changed = Clock::now();
          return false;
        }
        if (Clock::now() - changed < 500ms) return false;  // 500 tick periods
        for (const auto& s : fakes::TcpSockets()) {
          if (s.remote_port == server_port && s.state == fakes::TcpState::kEstablished &&
              s.send_queue > 0) {
            return true;
          }
        }
        return false;
      },
      60s);
}

struct FaultCase {
  std::string name;
  std::vector<std::string> agent_args;
  sim::SimVantleServer::Options server;
  // Brings the fault about and waits until the agent has met it.
  std::function<void(Rig&)> begin;
  // Lifts it; none: the test ends with SIGTERM during the fault.
  std::function<void(Rig&)> end;
};

sim::SimVantleServer::Options ServerOptions(std::chrono::milliseconds close_after = 0ms,
                                            int receive_buffer = 0) {
  sim::SimVantleServer::Options o;
  o.close_channel_after = close_after;
  o.receive_buffer_bytes = receive_buffer;
  return o;
}

std::vector<FaultCase> FaultCases() {
  return {
      {"RouterPortClosesAndReopensWithSessionsForgotten",
       {"-interval", "0.2"},
       ServerOptions(),
       [](Rig& r) {
         const int port = r.router->port();
         const size_t fallback = r.received.FallbackSamples();
         r.router.reset();
         ASSERT_TRUE(
             fakes::WaitUntil([&] { return r.received.FallbackSamples() >= fallback + 2; }));
         ASSERT_TRUE(r.StartRouter(port)) << "port " << port << " taken meanwhile";
       },
       [](Rig& r) { EXPECT_TRUE(fakes::WaitUntil([&] { return r.router->logins() >= 1; })); }},
      {"EveryCallAnswered10014",
       {"-interval", "0.2"},
       ServerOptions(),
       [](Rig& r) {
         const int logins = r.router->logins();
         const size_t fallback = r.received.FallbackSamples();
         r.router->LoseLoginForCalls(-1);
         ASSERT_TRUE(fakes::WaitUntil([&] {
           return r.router->logins() >= logins + 3 && r.received.FallbackSamples() >= fallback + 2;
         }));
       },
       [](Rig& r) { r.router->LoseLoginForCalls(0); }},
      {"RouterNeverAnswers",
       {"-interval", "0.2", "-timeout", "1s"},
       ServerOptions(),
       [](Rig& r) {
         const size_t fallback = r.received.FallbackSamples();
         r.gate.Close();
         ASSERT_TRUE(
             fakes::WaitUntil([&] { return r.received.FallbackSamples() >= fallback + 2; }));
       },
       [](Rig& r) { r.gate.Open(); }},
      {"ServerClosesEveryChannelAfter2s",
       {"-interval", "0.2"},
       ServerOptions(2s),
       [](Rig& r) {
         ASSERT_TRUE(fakes::WaitUntil(
             [&] { return r.received.Count(sim::SimEvent::kChannelOpened) >= 2; }));
         EXPECT_THAT(r.agent->Stderr(), ::testing::HasSubstr(kWsDisconnected.Prefix()));
       },
       [](Rig&) {}},
      {"ServerNeverAnswersTheUpgrade",
       {"-interval", "0.2"},
       ServerOptions(),
       [](Rig& r) {
         r.server->SetAnswerUpgrades(false);
         r.server->CloseChannels();
         ASSERT_TRUE(fakes::WaitUntil([&] { return r.server->held_upgrades() >= 1; }));
         // The attempt waits on a timer thread; the ticks go on meanwhile.
         const int lines = r.agent->CountInStderr(fakes::LoggedStart(kDebugSample));
         EXPECT_TRUE(fakes::WaitUntil([&] {
           return r.agent->CountInStderr(fakes::LoggedStart(kDebugSample)) >= lines + 3;
         }));
       },
       // Released, the held request is dropped unanswered, as by a restart.
       [](Rig& r) { r.server->SetAnswerUpgrades(true); }},
      {"ServerStopsReadingThenSigterm",
       {"-interval", "0.001"},
       ServerOptions(0ms, 4096),
       [](Rig& r) {
         r.server->SetReadChannels(false);
         // Megabytes of samples fill the socket buffers; without the router
         // (calls refused at once) they come fast enough to do it in seconds.
         r.router.reset();
         ASSERT_TRUE(WaitForBlockedWrite(*r.agent, r.server->port()));
       },
       nullptr},
  };
}

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class FaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultTest, SamplesFlowAgainWithoutLeaksAndSigtermEndsPromptly) {
  const FaultCase& c = GetParam();
  Rig r;
  ASSERT_TRUE(r.StartRouter());
  ASSERT_TRUE(r.StartServer(c.server));
  r.StartAgent(r.server->BaseURL(), c.agent_args);
  ASSERT_TRUE(r.SamplesFromTheRouter(2)) << r.agent->Stderr();

  // Where the agent stands with the channel open, the lowest of three looks.
  size_t fds = SIZE_MAX;
  size_t threads = SIZE_MAX;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(r.SamplesFromTheRouter(1));
    fds = std::min(fds, fakes::OpenFdCount(r.agent->pid()).value_or(0));
    threads = std::min(threads, fakes::ThreadCount(r.agent->pid()).value_or(0));
  }

  c.begin(r);
  ASSERT_FALSE(HasFatalFailure()) << r.agent->Stderr();
  Clock::duration took{};
  if (c.end) {
    c.end(r);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(r.SamplesFromTheRouter(3)) << r.agent->Stderr();
    EXPECT_TRUE(fakes::WaitUntil([&] {
      return fakes::OpenFdCount(r.agent->pid()) == fds &&
             fakes::ThreadCount(r.agent->pid()) == threads;
    })) << "descriptors "
        << fakes::OpenFdCount(r.agent->pid()).value_or(0) << " (were " << fds << "), threads "
        << fakes::ThreadCount(r.agent->pid()).value_or(0) << " (were " << threads << ")";
    EXPECT_EQ(r.Stop(&took), 0);
    ReportExit("recovery from " + c.name, took);
  } else {
    EXPECT_EQ(r.Stop(&took), 0);
    ReportExit(c.name, took);
  }
  EXPECT_LT(took, kExitBound);
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultTest, ::testing::ValuesIn(FaultCases()),
                         [](const auto& info) { return info.param.name; });

// SIGTERM while the main thread waits in each state that can block.
struct BlockedState {
  std::string name;
  // Sets the scene, starts the agent and waits until it blocks there.
  std::function<void(Rig&)> enter;
};

std::vector<BlockedState> BlockedStates() {
  return {
      {"ConnectToAServerThatDoesNotAnswerSyn",
       [](Rig& r) {
         fakes::SilentPeer peer(fakes::SilentPeer::Mode::kSynUnanswered);
         r.StartAgent("http://127.0.0.1:" + std::to_string(peer.port()), {});
         ASSERT_TRUE(fakes::WaitUntil([&] { return peer.HasUnansweredConnect(); }));
         Clock::duration took{};
         EXPECT_EQ(r.Stop(&took), 0);
         ReportExit("a connect attempt", took);
         EXPECT_LT(took, kExitBound);
       }},
      {"TlsHandshakeWithASilentServer",
       [](Rig& r) {
         fakes::SilentPeer peer(fakes::SilentPeer::Mode::kAccepting);
         r.StartAgent("https://127.0.0.1:" + std::to_string(peer.port()), {});
         ASSERT_TRUE(fakes::WaitUntil([&] { return !peer.Received().empty(); }));
         Clock::duration took{};
         EXPECT_EQ(r.Stop(&took), 0);
         ReportExit("a TLS handshake", took);
         EXPECT_LT(took, kExitBound);
       }},
      {"UploadWithoutAnAnswer",
       [](Rig& r) {
         fakes::SilentPeer peer(fakes::SilentPeer::Mode::kAccepting);
         r.StartAgent("http://127.0.0.1:" + std::to_string(peer.port()), {});
         ASSERT_TRUE(fakes::WaitUntil(
             [&] { return peer.Received().find("\r\n\r\n") != std::string::npos; }));
         Clock::duration took{};
         EXPECT_EQ(r.Stop(&took), 0);
         ReportExit("an upload", took);
         EXPECT_LT(took, kExitBound);
       }},
      {"UpgradeWithoutAnAnswer",
       [](Rig& r) {
         ASSERT_TRUE(r.StartServer({}));
         r.server->SetAnswerUpgrades(false);
         r.StartAgent(r.server->BaseURL(), {});
         ASSERT_TRUE(fakes::WaitUntil([&] { return r.server->held_upgrades() >= 1; }));
         Clock::duration took{};
         EXPECT_EQ(r.Stop(&took), 0);
         ReportExit("the channel's upgrade", took);
         EXPECT_LT(took, kExitBound);
       }},
      {"RouterCallWithoutAnAnswer",
       [](Rig& r) {
         ASSERT_TRUE(r.StartServer({}));
         r.StartAgent(r.server->BaseURL(), {"-interval", "0.2"});
         ASSERT_TRUE(r.SamplesFromTheRouter(1)) << r.agent->Stderr();
         r.gate.Close();
         ASSERT_TRUE(fakes::WaitUntil([&] { return r.gate.Held() >= 1; }));
         Clock::duration took{};
         EXPECT_EQ(r.Stop(&took), 0);
         ReportExit("a router call", took);
         EXPECT_LT(took, kExitBound);
       }},
  };
}

void PrintTo(const BlockedState& s, std::ostream* os) { *os << s.name; }

class ShutdownTest : public ::testing::TestWithParam<BlockedState> {};

TEST_P(ShutdownTest, SigtermEndsTheProcessAtOnce) {
  Rig r;
  ASSERT_TRUE(r.StartRouter());
  GetParam().enter(r);
}

INSTANTIATE_TEST_SUITE_P(States, ShutdownTest, ::testing::ValuesIn(BlockedStates()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace orvel
