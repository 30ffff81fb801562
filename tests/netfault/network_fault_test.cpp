// Links that fail by silence, played against the built agent and orvel-sim in
// two network namespaces of the test's own, joined by a veth pair: nft rules
// on the simulator's side drop every packet of the server's (or the router's)
// port without an answer, as a dead Wi-Fi link or a powered-off host does.
// Each case checks its bounds: how soon the agent notices, how soon samples
// (or the router's figures) come back once the link does, that no sample
// arrives much later than it was taken; then that descriptors and threads
// are back where they started and that SIGTERM still ends the agent at once.
// Name servers that fall silent are played the same way: a name server of the
// test's own in the simulator's namespace, named in a resolv.conf of the
// agent's namespace, the router and the server given by name.
//
// Needs root, `ip` and `nft`; skips otherwise, unless ORVEL_NETFAULT_REQUIRED
// is set (CI), when that is a failure.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_messages.h"
#include "agent_command.h"
#include "fakes/child_process.h"
#include "fakes/logged.h"
#include "fakes/name_server.h"
#include "fakes/net_namespaces.h"
#include "fakes/proc_stats.h"
#include "report/report_messages.h"
#include "router/router_messages.h"

namespace orvel {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using namespace std::chrono_literals;

constexpr uint16_t kRouterPort = 8080;
constexpr uint16_t kServerPort = 8081;
// Reading the children's output this often stamps each line at most this late.
constexpr auto kPollStep = 20ms;
// Generous bounds that only catch a hang.
constexpr auto kStartWait = 60s;
constexpr auto kExitBound = 3s;
// What the issue promises.
constexpr auto kNoticeAfterUnansweredWrite = 30s;
constexpr auto kNoticePermanent = 40s;
constexpr auto kSamplesBack = 15s;
constexpr auto kMostLate = 30s;
// The agent's memory size when the router gives none: a sample without the
// router's figures.
constexpr char kFallbackMark[] = "3221225472";
// The names the test's name server knows, both for the simulator's address,
// and its other addresses, name servers that never answer.
constexpr char kRouterName[] = "router.orvel.test";
constexpr char kServerName[] = "server.orvel.test";
constexpr char kNameServer2[] = "10.217.0.3";
constexpr char kNameServer3[] = "10.217.0.4";

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Line {
  Clock::time_point at;
  std::string text;
};

struct Sample {
  Clock::time_point at;
  int simulator;   // which run of the simulator received it
  int64_t uptime;  // the router's, when it was taken
  bool router_figures;
};

// The agent and the simulator in their namespaces, and what each printed,
// every line stamped with the moment the test read it.
class NetRig {
 public:
  bool Create(std::string* why_not) {
    net_ = fakes::NamespacePair::Create(why_not);
    return net_ != nullptr;
  }

  ~NetRig() {
    // The processes go before their namespaces.
    agent_.reset();
    sim_.reset();
    name_server_.reset();
  }

  // The test's name server on the simulator's address, for the router's and
  // the server's names, and the agent's resolv.conf naming `name_servers` in
  // that order, with glibc's default timeout and attempts. The other
  // addresses are the simulator's too, where nothing answers on port 53.
  bool StartNameServer(const std::vector<std::string>& name_servers, std::string* err) {
    if (!net_->AddServerAddress(kNameServer2, err) || !net_->AddServerAddress(kNameServer3, err)) {
      return false;
    }
    UniqueFd socket = net_->BindUdpInServerSide(fakes::NamespacePair::kServerAddress, 53, err);
    if (!socket.valid()) return false;
    name_server_ = std::make_unique<fakes::NameServer>(
        std::move(socket),
        fakes::NameAddresses{{kRouterName, fakes::NamespacePair::kServerAddress},
                             {kServerName, fakes::NamespacePair::kServerAddress}});
    std::string conf;
    for (const std::string& ns : name_servers) conf += "nameserver " + ns + "\n";
    return net_->SetAgentResolvConf(conf, err);
  }
  // Drops every DNS packet to the simulator's side, or to one of its
  // addresses; when that took effect.
  Clock::time_point SilenceNameServers(const std::string& address = "") {
    std::string err;
    EXPECT_TRUE(net_->SilenceNameServers(&err, address)) << err;
    return Clock::now();
  }

  bool StartSim(bool tls) {
    tls_ = tls;
    std::vector<std::string> argv = {ORVEL_SIM_BIN,
                                     "--listen",
                                     fakes::NamespacePair::kServerAddress,
                                     "--allow-remote",
                                     "--router-port",
                                     std::to_string(kRouterPort),
                                     "--server-port",
                                     std::to_string(kServerPort)};
    if (tls) argv.push_back("--tls");
    const auto start = Clock::now();
    sim_ = std::make_unique<fakes::ChildProcess>(net_->InServerSide(argv));
    sim_read_ = 0;
    ++simulator_;
    return Await([&] { return HasSimLine("server: ", start); }, kStartWait);
  }

  // Ends the simulator at once, as a power cut would, and starts a new one on
  // the same ports: it knows nothing of the old connections.
  bool RestartSim() {
    sim_->Signal(SIGKILL);
    sim_->Wait(10s);
    return StartSim(tls_);
  }

  // The router and the server by address unless named.
  void StartAgent(const std::vector<std::string>& extra,
                  const std::string& router_host = fakes::NamespacePair::kServerAddress,
                  const std::string& server_host = fakes::NamespacePair::kServerAddress) {
    const std::string scheme = tls_ ? "https://" : "http://";
    std::vector<std::string> args = {
        "-orvel-url", scheme + router_host + ":" + std::to_string(kRouterPort), "-server",
        scheme + server_host + ":" + std::to_string(kServerPort), "-test"};
    if (tls_) args.push_back("-insecure");
    args.insert(args.end(), extra.begin(), extra.end());
    agent_ = std::make_unique<fakes::ChildProcess>(net_->InAgentSide(fakes::AgentArgv(args)));
  }

  // Reads what both wrote since the last look.
  void Poll() {
    const auto now = Clock::now();
    if (sim_) {
      for (std::string& text : TakeLines(sim_->StdoutFrom(sim_read_), &sim_read_)) {
        if (text.rfind("sample ", 0) == 0) {
          samples_.push_back({now, simulator_, Uptime(text), text.find(kFallbackMark) == npos});
        }
        sim_lines_.push_back({now, std::move(text)});
      }
    }
    if (agent_) {
      for (std::string& text : TakeLines(agent_->StderrFrom(agent_read_), &agent_read_)) {
        agent_lines_.push_back({now, std::move(text)});
      }
    }
  }

  // Reads as output comes until `done` holds or `limit` passes.
  template <typename Pred>
  bool Await(Pred done, Clock::duration limit) {
    const auto end = Clock::now() + limit;
    for (;;) {
      Poll();
      if (done()) return true;
      if (Clock::now() >= end) return false;
      std::this_thread::sleep_for(kPollStep);
    }
  }
  // The outage lasting: reads output until `until`.
  void ReadUntil(Clock::time_point until) {
    Await([] { return false; }, until - Clock::now());
  }

  // The first agent line after `since` that holds one of `markers`.
  std::optional<Clock::time_point> AgentLine(const std::vector<std::string>& markers,
                                             Clock::time_point since) const {
    for (const Line& line : agent_lines_) {
      if (line.at < since) continue;
      for (const std::string& m : markers) {
        if (line.text.find(m) != npos) return line.at;
      }
    }
    return std::nullopt;
  }
  // When each agent line from `since` on that holds `marker` was read.
  std::vector<Clock::time_point> AgentLines(const std::string& marker,
                                            Clock::time_point since) const {
    std::vector<Clock::time_point> out;
    for (const Line& line : agent_lines_) {
      if (line.at >= since && line.text.find(marker) != npos) out.push_back(line.at);
    }
    return out;
  }
  int CountAgentLines(const std::string& marker, Clock::time_point since) const {
    return static_cast<int>(
        std::count_if(agent_lines_.begin(), agent_lines_.end(),
                      [&](const Line& l) { return l.at >= since && l.text.find(marker) != npos; }));
  }
  bool HasSimLine(const std::string& start, Clock::time_point since = {}) const {
    return std::any_of(sim_lines_.begin(), sim_lines_.end(),
                       [&](const Line& l) { return l.at >= since && l.text.rfind(start, 0) == 0; });
  }
  // Samples that arrived from `since` on, in order.
  // Waits up to `limit` for a sample taken since `since` that carries the
  // fallback figures: the router did not answer its tick.
  bool AwaitFallbackSample(Clock::time_point since, Clock::duration limit) {
    return Await(
        [&] {
          const auto s = SamplesSince(since);
          return std::any_of(s.begin(), s.end(), [](const Sample& x) { return !x.router_figures; });
        },
        limit);
  }

  std::vector<Sample> SamplesSince(Clock::time_point since) const {
    std::vector<Sample> out;
    for (const Sample& s : samples_) {
      if (s.at >= since) out.push_back(s);
    }
    return out;
  }
  size_t RouterSamples() const {
    return std::count_if(samples_.begin(), samples_.end(),
                         [](const Sample& s) { return s.router_figures; });
  }

  // How much later than the most punctual one each sample with the router's
  // figures arrived, measured by the router's uptime in it; the worst.
  Clock::duration WorstLateness() const {
    Clock::duration worst{};
    for (int run = 1; run <= simulator_; ++run) {
      std::optional<Clock::duration> earliest;
      std::vector<Clock::duration> offsets;
      for (const Sample& s : samples_) {
        if (s.simulator != run || !s.router_figures) continue;
        offsets.push_back(s.at.time_since_epoch() - std::chrono::seconds(s.uptime));
        earliest = std::min(earliest.value_or(offsets.back()), offsets.back());
      }
      for (const auto& o : offsets) worst = std::max(worst, o - *earliest);
    }
    return worst;
  }

  // Drops every packet of these ports of the simulator's side; when that
  // took effect.
  Clock::time_point Silence(const std::vector<uint16_t>& ports) {
    std::string err;
    EXPECT_TRUE(net_->Silence(ports, &err)) << err;
    return Clock::now();
  }
  Clock::time_point Restore() {
    std::string err;
    EXPECT_TRUE(net_->Restore(&err)) << err;
    return Clock::now();
  }

  static void ReportCount(const std::string& key, const std::string& what, size_t n) {
    ::testing::Test::RecordProperty(key, std::to_string(n));
    std::cout << what << ": " << n << "\n";
  }

  fakes::ChildProcess& agent() { return *agent_; }
  fakes::ChildProcess& sim() { return *sim_; }
  std::string AgentLog() const { return agent_->Stderr(); }

  // A measured figure: in the test's XML record under `key`, and printed.
  static void Report(const std::string& key, const std::string& what, Clock::duration d) {
    const auto ms = std::chrono::duration_cast<milliseconds>(d).count();
    ::testing::Test::RecordProperty(key + "_ms", std::to_string(ms));
    std::cout << what << ": " << Seconds(d) << " s\n";
  }

 private:
  static constexpr size_t npos = std::string::npos;

  static std::vector<std::string> TakeLines(const std::string& more, size_t* read) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end = more.find('\n'); end != npos; end = more.find('\n', start)) {
      lines.push_back(more.substr(start, end - start));
      start = end + 1;
    }
    *read += start;  // a partial line waits for its end
    return lines;
  }
  static int64_t Uptime(const std::string& sample) {
    const size_t at = sample.find("\"uptime\":");
    return at == npos ? 0 : std::atoll(sample.c_str() + at + 9);
  }

  std::unique_ptr<fakes::NamespacePair> net_;
  std::unique_ptr<fakes::NameServer> name_server_;
  bool tls_ = false;
  std::unique_ptr<fakes::ChildProcess> sim_;
  std::unique_ptr<fakes::ChildProcess> agent_;
  int simulator_ = 0;
  size_t sim_read_ = 0;
  size_t agent_read_ = 0;
  std::vector<Line> sim_lines_;
  std::vector<Line> agent_lines_;
  std::vector<Sample> samples_;
};

// The channel's end: the reader's disconnect line or a failed sample write.
const std::vector<std::string> kChannelBroken = {fakes::LoggedStart(kWsDisconnected),
                                                 fakes::LoggedStart(kSendFailed)};

// The server's link silent for `length`, then back, the server restarted
// meanwhile or not.
void ServerLinkSilent(NetRig& r, Clock::duration length, bool server_restarts) {
  const auto drop = r.Silence({kServerPort});
  if (server_restarts) {
    ASSERT_TRUE(r.RestartSim()) << r.sim().Stderr();
  }
  ASSERT_TRUE(r.Await([&] { return r.AgentLine(kChannelBroken, drop).has_value(); }, length + 10s))
      << r.AgentLog();
  const auto noticed = *r.AgentLine(kChannelBroken, drop);
  // The first sample written into the silence, which is never acknowledged.
  const auto written = r.AgentLine({fakes::LoggedStart(kDebugSample)}, drop);
  ASSERT_TRUE(written);
  r.Report("noticed", "noticed after the link fell silent", noticed - drop);
  EXPECT_LE(noticed - *written, kNoticeAfterUnansweredWrite);

  r.ReadUntil(drop + length);
  const auto back = r.Restore();
  ASSERT_TRUE(r.Await([&] { return !r.SamplesSince(back).empty(); }, 60s)) << r.AgentLog();
  const auto recovered = r.SamplesSince(back).front().at - back;
  r.Report("recovered", "samples again after the link came back", recovered);
  EXPECT_LE(recovered, kSamplesBack);
}

struct NetCase {
  std::string name;
  bool tls = false;
  std::vector<std::string> agent_args;
  std::function<void(NetRig&)> play;
  bool link_returns = true;
};

void PrintTo(const NetCase& c, std::ostream* os) { *os << c.name; }

std::vector<NetCase> NetCases() {
  return {
      {"ServerLinkSilent30sThenBack",
       false,
       {"-interval", "1"},
       [](NetRig& r) { ServerLinkSilent(r, 30s, false); }},
      {"ServerLinkSilent4MinutesThenBack",
       true,
       {"-interval", "1"},
       [](NetRig& r) { ServerLinkSilent(r, 240s, false); }},
      {"ServerLinkSilent30sServerRestarted",
       false,
       {"-interval", "1"},
       [](NetRig& r) { ServerLinkSilent(r, 30s, true); }},
      {"OutageBeginsDuringAConnectAttempt",
       false,
       {"-interval", "1"},
       [](NetRig& r) {
         // The server holds the next upgrade unanswered; the channel is
         // closed, and the agent's new attempt waits for its answer.
         const auto start = Clock::now();
         r.sim().Signal(SIGUSR2);
         ASSERT_TRUE(r.Await([&] { return r.HasSimLine("ws upgrades held", start); }, 10s));
         r.sim().Signal(SIGUSR1);
         ASSERT_TRUE(r.Await([&] { return r.HasSimLine("ws upgrade held", start); }, 30s))
             << r.AgentLog();
         const auto drop = r.Silence({kServerPort});
         // Released, the held request is dropped unanswered; nothing of it
         // passes the silent link.
         r.sim().Signal(SIGUSR2);
         ASSERT_TRUE(r.Await(
             [&] { return r.AgentLine({fakes::LoggedStart(kWsConnectFailed)}, drop).has_value(); },
             30s))
             << r.AgentLog();
         const auto failed = *r.AgentLine({fakes::LoggedStart(kWsConnectFailed)}, drop) - drop;
         r.Report("attempt_failed", "attempt under way failed after the link fell silent", failed);
         // The upgrade answer's own bound, with room for a busy machine.
         EXPECT_LE(failed, 15s);
         r.ReadUntil(drop + 30s);
         const auto back = r.Restore();
         ASSERT_TRUE(r.Await([&] { return !r.SamplesSince(back).empty(); }, 60s)) << r.AgentLog();
         const auto recovered = r.SamplesSince(back).front().at - back;
         r.Report("recovered", "samples again after the link came back", recovered);
         EXPECT_LE(recovered, kSamplesBack);
       }},
      {"ServerLinkSilentForGood",
       false,
       {"-interval", "1"},
       [](NetRig& r) {
         const auto drop = r.Silence({kServerPort});
         ASSERT_TRUE(r.Await([&] { return r.AgentLine(kChannelBroken, drop).has_value(); },
                             kNoticePermanent + 20s))
             << r.AgentLog();
         const auto noticed = *r.AgentLine(kChannelBroken, drop) - drop;
         r.Report("noticed", "noticed after the link fell silent for good", noticed);
         EXPECT_LE(noticed, kNoticePermanent);
         // It keeps trying, on its schedule, each attempt ending.
         EXPECT_TRUE(r.Await(
             [&] { return r.CountAgentLines(fakes::LoggedStart(kWsConnectFailed), drop) >= 2; },
             60s))
             << r.AgentLog();
       },
       false},
      {"RouterLinkSilent25sThenBack",
       false,
       {"-interval", "2", "-timeout", "2s"},
       [](NetRig& r) {
         constexpr auto kTick = 2s;
         const auto drop = r.Silence({kRouterPort});
         // Each call ends at -timeout: the loop goes on, with the fallbacks.
         EXPECT_TRUE(r.AwaitFallbackSample(drop, 25s)) << r.AgentLog();
         r.ReadUntil(drop + 25s);
         const auto back = r.Restore();
         ASSERT_TRUE(r.Await(
             [&] {
               const auto s = r.SamplesSince(back);
               return s.size() >= 2 || (!s.empty() && s.front().router_figures);
             },
             60s))
             << r.AgentLog();
         // The tick under way when the link came back may still lack them;
         // the next one has them.
         const auto s = r.SamplesSince(back);
         const auto first =
             std::find_if(s.begin(), s.end(), [](const Sample& x) { return x.router_figures; });
         ASSERT_TRUE(first != s.end() && first - s.begin() <= 1) << r.AgentLog();
         r.Report("recovered", "router figures again after the link came back", first->at - back);
         EXPECT_LE(first->at - back, 2 * kTick + 1s);
       }},
  };
}

// SIGTERM ends the agent at once, with status 0.
void SigtermEndsItAtOnce(NetRig& r) {
  const auto sent = Clock::now();
  r.agent().Signal(SIGTERM);
  EXPECT_EQ(r.agent().Wait(10s), 0);
  const auto took = Clock::now() - sent;
  r.Report("exit", "exit after SIGTERM", took);
  EXPECT_LT(took, kExitBound);
}

// Each case gets namespaces of its own. Where none can be made (not root)
// the case skips, unless ORVEL_NETFAULT_REQUIRED (CI) makes that a failure.
template <typename Case>
class NetRigTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    std::string why_not;
    if (!rig_.Create(&why_not)) {
      if (std::getenv("ORVEL_NETFAULT_REQUIRED") != nullptr) FAIL() << why_not;
      GTEST_SKIP() << "network fault tests skipped: " << why_not;
    }
  }

  NetRig rig_;
};

class NetworkFaultTest : public NetRigTest<NetCase> {};

TEST_P(NetworkFaultTest, BoundsHoldAndTheAgentComesBackWhole) {
  const NetCase& c = GetParam();
  NetRig& r = rig_;
  ASSERT_TRUE(r.StartSim(c.tls)) << r.sim().Stderr();
  r.StartAgent(c.agent_args);
  ASSERT_TRUE(r.Await([&] { return r.RouterSamples() >= 3; }, kStartWait)) << r.AgentLog();

  // Where the agent stands with the channel open, the lowest of three looks.
  size_t fds = SIZE_MAX;
  size_t threads = SIZE_MAX;
  for (int i = 0; i < 3; ++i) {
    const size_t seen = r.RouterSamples();
    ASSERT_TRUE(r.Await([&] { return r.RouterSamples() > seen; }, kStartWait));
    fds = std::min(fds, fakes::OpenFdCount(r.agent().pid()).value_or(0));
    threads = std::min(threads, fakes::ThreadCount(r.agent().pid()).value_or(0));
  }

  c.play(r);
  ASSERT_FALSE(HasFatalFailure());
  const auto pid = r.agent().pid();
  // Back where it was; with the link down for good, at least no more.
  EXPECT_TRUE(r.Await(
      [&] {
        const size_t f = fakes::OpenFdCount(pid).value_or(SIZE_MAX);
        const size_t t = fakes::ThreadCount(pid).value_or(SIZE_MAX);
        return c.link_returns ? f == fds && t == threads : f <= fds && t <= threads;
      },
      60s))
      << "descriptors " << fakes::OpenFdCount(pid).value_or(0) << " (were " << fds << "), threads "
      << fakes::ThreadCount(pid).value_or(0) << " (were " << threads << ")";
  if (c.link_returns) {
    r.Report("latest_sample", "latest sample, beyond the most punctual", r.WorstLateness());
    EXPECT_LE(r.WorstLateness(), kMostLate);
  }

  SigtermEndsItAtOnce(r);
}

INSTANTIATE_TEST_SUITE_P(Outages, NetworkFaultTest, ::testing::ValuesIn(NetCases()),
                         [](const auto& info) { return info.param.name; });

// --- Name servers that fall silent -------------------------------------------

// The channel's name lookup ends at its own bound; a busy machine gets room.
constexpr auto kLookupBound = 5s;
constexpr auto kUploadBound = 30s;
constexpr auto kBoundRoom = 3s;

// Each connect attempt of the channel from `since` on, from its 连接WS line to
// its failure, ended within the lookup's bound; how many there were.
int AttemptsEndedInTime(const NetRig& r, Clock::time_point since) {
  const auto starts = r.AgentLines(" 连接WS: ", since);
  const auto failures = r.AgentLines(fakes::LoggedStart(kWsConnectFailed), since);
  for (size_t i = 0; i < failures.size() && i < starts.size(); ++i) {
    r.Report("attempt_failed", "attempt failed after", failures[i] - starts[i]);
    EXPECT_LE(failures[i] - starts[i], kLookupBound + kBoundRoom) << "attempt " << i;
  }
  return static_cast<int>(failures.size());
}

// Ticks on their schedule: no gap between two samples logged from `since` on
// is much longer than the tick.
void TicksKeptTheirSchedule(const NetRig& r, Clock::time_point since, Clock::duration tick) {
  const auto ticks = r.AgentLines(" DEBUG: ", since);
  ASSERT_GE(ticks.size(), 2u);
  Clock::duration widest{};
  for (size_t i = 1; i < ticks.size(); ++i) widest = std::max(widest, ticks[i] - ticks[i - 1]);
  r.Report("widest_tick_gap", "widest gap between two ticks", widest);
  EXPECT_LE(widest, tick + kBoundRoom);
}

// Reads output until `until`, keeping the agent's highest thread count.
size_t MostThreadsUntil(NetRig& r, Clock::time_point until) {
  size_t most = 0;
  r.Await(
      [&] {
        most = std::max(most, fakes::ThreadCount(r.agent().pid()).value_or(0));
        return false;
      },
      until - Clock::now());
  return most;
}

struct NameCase {
  std::string name;
  // The agent's resolv.conf, in order.
  std::vector<std::string> name_servers;
  std::function<void(NetRig&)> play;
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

const std::vector<std::string> kThreeNameServers = {fakes::NamespacePair::kServerAddress,
                                                    kNameServer2, kNameServer3};

std::vector<NameCase> NameCases() {
  return {
      {"RouterByNameSilentFromTheStart", kThreeNameServers,
       [](NetRig& r) {
         r.SilenceNameServers();
         const auto start = Clock::now();
         r.StartAgent({"-interval", "1", "-timeout", "2s"}, kRouterName);
         const std::optional<int> status = r.agent().Wait(60s);
         const auto took = Clock::now() - start;
         EXPECT_EQ(status, 1) << r.AgentLog();
         r.Report("login_failed", "start-up login failed after", took);
         // -timeout, with room for starting up on a busy machine.
         EXPECT_LE(took, 2s + kBoundRoom);
         EXPECT_NE(r.AgentLog().find(fakes::LoggedStart(kLoginRequestError)), std::string::npos)
             << r.AgentLog();
       }},
      {"ServerByNameSilentFromTheStartThenBack", kThreeNameServers,
       [](NetRig& r) {
         const auto drop = r.SilenceNameServers();
         r.StartAgent({"-interval", "1"}, fakes::NamespacePair::kServerAddress, kServerName);
         // The upload, then the channel's first attempt, hold the loop: each
         // within its bound.
         ASSERT_TRUE(r.Await([&] { return r.AgentLine({" DEBUG: "}, drop).has_value(); }, 90s))
             << r.AgentLog();
         if (const auto upload = r.AgentLine({fakes::LoggedStart(kUploadFailed)}, drop)) {
           r.Report("upload_failed", "upload failed after the start", *upload - drop);
         }
         const auto first_tick = *r.AgentLine({" DEBUG: "}, drop) - drop;
         r.Report("first_tick", "first tick after the start", first_tick);
         EXPECT_LE(first_tick, kUploadBound + kLookupBound + kBoundRoom);
         const size_t most_threads = MostThreadsUntil(r, drop + 30s);
         r.ReportCount("most_threads", "most threads while the name servers were silent",
                       most_threads);
         EXPECT_GE(AttemptsEndedInTime(r, drop), 2) << r.AgentLog();
         const auto back = r.Restore();
         ASSERT_TRUE(r.Await([&] { return !r.SamplesSince(back).empty(); }, 60s)) << r.AgentLog();
         const auto recovered = r.SamplesSince(back).front().at - back;
         r.Report("recovered", "samples again after the name servers came back", recovered);
         EXPECT_LE(recovered, kSamplesBack);
         SigtermEndsItAtOnce(r);
       }},
      {"ServerByNameSilentWhileRunning", kThreeNameServers,
       [](NetRig& r) {
         r.StartAgent({"-interval", "1", "-info-interval", "60"},
                      fakes::NamespacePair::kServerAddress, kServerName);
         ASSERT_TRUE(r.Await([&] { return r.RouterSamples() >= 3; }, kStartWait)) << r.AgentLog();
         const size_t threads = fakes::ThreadCount(r.agent().pid()).value_or(0);
         const auto drop = r.SilenceNameServers();
         // The channel breaks; its attempts need the name.
         r.sim().Signal(SIGUSR1);
         ASSERT_TRUE(r.Await([&] { return r.AgentLine(kChannelBroken, drop).has_value(); }, 10s))
             << r.AgentLog();
         const size_t most_threads = MostThreadsUntil(r, drop + 30s);
         r.ReportCount("most_threads", "most threads while the name servers were silent",
                       most_threads);
         // The lookups left running are capped; a thread or two more come and go.
         EXPECT_LE(most_threads, threads + 4 + 2);
         EXPECT_GE(AttemptsEndedInTime(r, drop), 2) << r.AgentLog();
         TicksKeptTheirSchedule(r, drop, 1s);
         // SIGTERM while an attempt waits for its lookup.
         const int failed = r.CountAgentLines(fakes::LoggedStart(kWsConnectFailed), drop);
         ASSERT_TRUE(r.Await(
             [&] {
               return static_cast<int>(r.AgentLines(" 连接WS: ", drop).size()) > failed &&
                      r.CountAgentLines(fakes::LoggedStart(kWsConnectFailed), drop) == failed;
             },
             20s))
             << r.AgentLog();
         SigtermEndsItAtOnce(r);
       }},
      {"RouterByNameSilentWhileRunning", kThreeNameServers,
       [](NetRig& r) {
         r.StartAgent({"-interval", "2", "-timeout", "2s", "-info-interval", "60"}, kRouterName);
         ASSERT_TRUE(r.Await([&] { return r.RouterSamples() >= 3; }, kStartWait)) << r.AgentLog();
         const pid_t pid = r.agent().pid();
         const size_t threads = fakes::ThreadCount(pid).value_or(0);
         const size_t kib = fakes::ResidentKiB(pid).value_or(0);
         const auto drop = r.SilenceNameServers();
         // libcurl keeps a name for 60 s; calls on new connections need it
         // looked up again after that, and each ends at -timeout.
         ASSERT_TRUE(r.AwaitFallbackSample(drop, 120s)) << r.AgentLog();
         const auto fallbacks = Clock::now();
         size_t most_threads = 0;
         size_t most_kib = 0;
         r.Await(
             [&] {
               most_threads = std::max(most_threads, fakes::ThreadCount(pid).value_or(0));
               most_kib = std::max(most_kib, fakes::ResidentKiB(pid).value_or(0));
               return false;
             },
             30s);
         // What leaving the lookups of calls that gave up costs: a thread each
         // until glibc gives up, about 30 s.
         r.ReportCount("threads_before", "threads before the name servers fell silent", threads);
         r.ReportCount("most_threads", "most threads while they were silent", most_threads);
         r.ReportCount("rss_kib_before", "resident KiB before", kib);
         r.ReportCount("most_rss_kib", "most resident KiB while they were silent", most_kib);
         EXPECT_LE(most_threads, threads + 20);
         // Each call ends at -timeout, so the loop goes on with the fallback
         // figures: a tick's four to six calls take up to 12 s.
         EXPECT_GE(r.SamplesSince(fallbacks).size(), 2u) << r.AgentLog();
         const auto back = r.Restore();
         ASSERT_TRUE(r.Await(
             [&] {
               const auto s = r.SamplesSince(back);
               return std::any_of(s.begin(), s.end(),
                                  [](const Sample& x) { return x.router_figures; });
             },
             60s))
             << r.AgentLog();
         SigtermEndsItAtOnce(r);
       }},
      {"FirstNameServerDead",
       {kNameServer2, fakes::NamespacePair::kServerAddress, kNameServer3},
       [](NetRig& r) {
         // Every answer comes after glibc's 5-s wait for the first name
         // server, just past the lookup's bound: the next attempt takes the
         // answer its lookup left behind.
         const auto start = r.SilenceNameServers(kNameServer2);
         r.StartAgent({"-interval", "1"}, fakes::NamespacePair::kServerAddress, kServerName);
         ASSERT_TRUE(r.Await([&] { return !r.SamplesSince(start).empty(); }, 60s)) << r.AgentLog();
         r.Report("first_sample", "first sample after the start",
                  r.SamplesSince(start).front().at - start);
         EXPECT_LE(r.SamplesSince(start).front().at - start, 30s);
         SigtermEndsItAtOnce(r);
       }},
  };
}

class NameServerFaultTest : public NetRigTest<NameCase> {};

TEST_P(NameServerFaultTest, EveryLookupEndsInItsBound) {
  const NameCase& c = GetParam();
  NetRig& r = rig_;
  std::string err;
  ASSERT_TRUE(r.StartNameServer(c.name_servers, &err)) << err;
  ASSERT_TRUE(r.StartSim(false)) << r.sim().Stderr();
  c.play(r);
}

INSTANTIATE_TEST_SUITE_P(NameServers, NameServerFaultTest, ::testing::ValuesIn(NameCases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace orvel
