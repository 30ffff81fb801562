// orvel-sim and the agent together, both as built programs: the sim's router
// and server on 127.0.0.1, the agent pointed at them, and what each of them
// printed compared.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>

#include "agent/agent_messages.h"
#include "agent_command.h"
#include "fakes/child_process.h"
#include "fakes/logged.h"
#include "fakes/temp_dir.h"
#include "fakes/wait_until.h"
#include "platform/json_reader.h"
#include "report/report_messages.h"
#include "router/router_messages.h"
#include "sim/test_certs.h"
#include "sim_process.h"

namespace orvel {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr auto kSampleWait = 20s;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The rest of each whole line that contains `marker`, after the marker.
std::vector<std::string> After(const std::string& text, const std::string& marker) {
  std::vector<std::string> out;
  const size_t whole = text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1;
  for (const std::string& line : Lines(text.substr(0, whole))) {
    if (const size_t at = line.find(marker); at != std::string::npos) {
      out.push_back(line.substr(at + marker.size()));
    }
  }
  return out;
}

size_t Count(const std::string& text, const std::string& marker) {
  return After(text, marker).size();
}

using fakes::Sim;
using fakes::StartSim;

std::unique_ptr<fakes::ChildProcess> StartAgent(const Sim& sim, std::vector<std::string> extra) {
  std::vector<std::string> argv = {"-orvel-url", sim.router, "-server", sim.server,
                                   "-interval",  "0.2",      "-test"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return std::make_unique<fakes::ChildProcess>(fakes::AgentArgv(argv));
}

JsonObjectPtr Decode(const std::string& text) { return DecodeJsonObject(text); }

double Number(const JsonObject* o, std::string_view a, std::string_view b = {}) {
  const JsonValue* v = b.empty() ? Member(o, a) : Member(MemberObject(o, a), b);
  return v && v->AsNumber() ? *v->AsNumber() : -1;
}

// SIGTERM, then exit status 0 within a few seconds.
void ExpectCleanStop(fakes::ChildProcess& process, const char* what) {
  process.Signal(SIGTERM);
  EXPECT_EQ(process.Wait(10s), 0) << what;
}

TEST(SimTest, SamplesFlowAndMatchTheAgentsLog) {
  const std::string token = "tok-5e3q";
  Sim sim = StartSim({"--token", token});
  ASSERT_THAT(sim.router, ::testing::StartsWith("http://127.0.0.1:"));
  ASSERT_THAT(sim.server, ::testing::StartsWith("http://127.0.0.1:"));
  auto agent = StartAgent(sim, {"-token", token});

  ASSERT_TRUE(fakes::WaitUntil(
      [&] {
        const std::string out = sim.process->Stdout();
        return Count(out, "upload ") >= 1 && Count(out, "sample ") >= 4;
      },
      kSampleWait))
      << sim.process->Stdout() << agent->Stderr();

  // The agent first, so that the sim has seen everything it sent.
  ExpectCleanStop(*agent, "agent");
  EXPECT_TRUE(fakes::WaitUntil(
      [&] { return sim.process->Stdout().find("ws closed") != std::string::npos; }, kSampleWait));
  ExpectCleanStop(*sim.process, "sim");

  // Output may still be on its way from the pipes after the exit.
  EXPECT_TRUE(sim.process->WaitForStdout("\nstopped\n", kSampleWait));
  const std::string out = sim.process->Stdout();
  const std::vector<std::string> samples = After(out, "sample ");
  ASSERT_GE(samples.size(), 4u);
  EXPECT_TRUE(agent->WaitForStderr(samples.back(), kSampleWait));
  const std::vector<std::string> logged = After(agent->Stderr(), fakes::LoggedStart(kDebugSample));
  // What arrived is, byte for byte, a run of what the agent logged.
  const auto run = std::search(logged.begin(), logged.end(), samples.begin(), samples.end());
  EXPECT_NE(run, logged.end()) << out << agent->Stderr();

  // The router's figures got through: plausible, changing, totals growing.
  double last_total_up = 0;
  double last_uptime = 0;
  for (const std::string& text : samples) {
    const JsonObjectPtr s = Decode(text);
    ASSERT_TRUE(s) << text;
    EXPECT_EQ(Number(s.get(), "ram", "total"), 8192.0 * 1048576) << text;
    EXPECT_GT(Number(s.get(), "cpu", "usage"), 0) << text;
    EXPECT_LT(Number(s.get(), "cpu", "usage"), 100) << text;
    EXPECT_EQ(Number(s.get(), "disk", "total"), 1000204886016.0) << text;
    EXPECT_GE(Number(s.get(), "network", "totalUp"), last_total_up) << text;
    EXPECT_GE(Number(s.get(), "uptime"), last_uptime) << text;
    last_total_up = Number(s.get(), "network", "totalUp");
    last_uptime = Number(s.get(), "uptime");
  }
  EXPECT_GT(last_total_up, Number(Decode(samples.front()).get(), "network", "totalUp"));

  const std::vector<std::string> uploads = After(out, "upload ");
  const JsonObjectPtr info = Decode(uploads.at(0));
  ASSERT_TRUE(info) << uploads[0];
  EXPECT_EQ(*MemberString(info.get(), "ipv4"), "203.0.113.45");
  EXPECT_EQ(*MemberString(info.get(), "cpu_name"), "Intel(R) Celeron(R) J4125 CPU @ 2.00GHz");
  EXPECT_EQ(Number(info.get(), "cpu_cores"), 4);
  EXPECT_EQ(Number(info.get(), "disk_total"), 1000190509056.0);
  EXPECT_EQ(Number(info.get(), "mem_total"), 8192.0 * 1048576);
  EXPECT_THAT(*MemberString(info.get(), "os"), HasSubstr("3.9.2"));

  EXPECT_THAT(out, HasSubstr("\nws connected\n"));
  EXPECT_THAT(out, Not(HasSubstr(token)));
  EXPECT_THAT(agent->Stderr(), HasSubstr(fakes::LoggedLine(kUploadAnswered, {"200 OK"})));
}

TEST(SimTest, WrongTokenIsRefused) {
  Sim sim = StartSim({"--token", "right"});
  ASSERT_FALSE(sim.server.empty());
  auto agent = StartAgent(sim, {"-token", "wrong"});
  ASSERT_TRUE(agent->WaitForStderr(kWsConnectFailed.Prefix(), kSampleWait)) << agent->Stderr();
  EXPECT_TRUE(
      agent->WaitForStderr(fakes::LoggedLine(kUploadAnswered, {"401 Unauthorized"}), kSampleWait))
      << agent->Stderr();
  // A few ticks go by; none of their samples may arrive.
  ASSERT_TRUE(fakes::WaitUntil(
      [&] { return Count(agent->Stderr(), fakes::LoggedStart(kDebugSample)) >= 3; }, kSampleWait));
  EXPECT_TRUE(sim.process->WaitForStdout("\nupload refused: 401 Unauthorized\n", kSampleWait));
  EXPECT_TRUE(sim.process->WaitForStdout("\nws refused: 401 Unauthorized\n", kSampleWait));
  ExpectCleanStop(*agent, "agent");
  ExpectCleanStop(*sim.process, "sim");
  const std::string out = sim.process->Stdout();
  EXPECT_EQ(Count(out, "sample "), 0u) << out;
  EXPECT_EQ(Count(out, "upload {"), 0u) << out;
  EXPECT_THAT(out, Not(HasSubstr("ws connected")));
}

TEST(SimTest, RouterSwitchesShowInTheSamples) {
  constexpr double kRouterMemory = 8192.0 * 1048576;
  constexpr double kDefaultMemory = 3221225472;  // the agent's fallback
  struct Case {
    std::vector<std::string> args;
    std::string sim_line;  // printed by the sim
    double ram_total;      // in the last sample
  } cases[] = {
      {{"--router-fail", "500"}, "router failing: calls answer 500", kDefaultMemory},
      {{"--router-fail", "refuse", "--router-fail-after", "0.5"},
       "router failing: port closed",
       kDefaultMemory},
      {{"--lose-login-every", "3"}, "router login lost (10014) on ", kRouterMemory},
      {{"--lose-login", "2"}, "router login lost (10014) on ", kRouterMemory},
      // Late enough that the agent is past its start-up login.
      {{"--password-change-after", "3"}, "router password changed", kDefaultMemory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Sim sim = StartSim(c.args);
    ASSERT_FALSE(sim.server.empty());
    auto agent = StartAgent(sim, {});
    const auto last_sample_has = [&](double ram_total) {
      const std::vector<std::string> samples = After(sim.process->Stdout(), "sample ");
      return samples.size() >= 2 &&
             Number(Decode(samples.back()).get(), "ram", "total") == ram_total;
    };
    EXPECT_TRUE(fakes::WaitUntil([&] { return last_sample_has(c.ram_total); }, kSampleWait))
        << sim.process->Stdout();
    EXPECT_TRUE(sim.process->WaitForStdout("\n" + c.sim_line, kSampleWait));
    // A lost login makes the agent log in again; the login after the last
    // loss may still be on its way.
    if (c.args[0].starts_with("--lose-login")) {
      const std::string out = sim.process->Stdout();
      const size_t lost = Count(out, "router login lost");
      EXPECT_GE(lost, 2u) << out;
      EXPECT_GE(Count(out, "router login") - lost, lost) << out;
    }
    // The refused login is said once and not repeated at once.
    if (c.args[0] == "--password-change-after") {
      const std::string out = sim.process->Stdout();
      const std::string after = out.substr(out.find("\nrouter password changed\n"));
      EXPECT_EQ(Count(after, "router login"), 1u) << out;
      EXPECT_EQ(agent->CountInStderr(fakes::LoggedLine(kLoginFailed)), 1) << agent->Stderr();
    }
    ExpectCleanStop(*agent, "agent");
    ExpectCleanStop(*sim.process, "sim");
  }
}

TEST(SimTest, SlowRouterRunsIntoTheAgentsTimeLimit) {
  Sim sim = StartSim({"--router-delay", "3000"});
  ASSERT_FALSE(sim.server.empty());
  auto agent = StartAgent(sim, {"-timeout", "200ms"});
  EXPECT_EQ(agent->Wait(kSampleWait), 1);
  EXPECT_THAT(agent->Stderr(), HasSubstr(fakes::LoggedStart(kLoginRequestError)));
  ExpectCleanStop(*sim.process, "sim");
}

TEST(SimTest, Usr1ClosesTheChannelAndTheAgentComesBack) {
  Sim sim = StartSim();
  ASSERT_FALSE(sim.server.empty());
  auto agent = StartAgent(sim, {});
  ASSERT_TRUE(sim.process->WaitForStdout("\nsample ", kSampleWait)) << agent->Stderr();
  sim.process->Signal(SIGUSR1);
  ASSERT_TRUE(agent->WaitForStderr(kWsDisconnected.Prefix(), kSampleWait)) << agent->Stderr();
  // The agent connects again 5 seconds later, and samples resume.
  EXPECT_TRUE(fakes::WaitUntil([&] { return Count(sim.process->Stdout(), "ws connected") >= 2; },
                               kSampleWait))
      << sim.process->Stdout();
  const size_t before = Count(sim.process->Stdout(), "sample ");
  EXPECT_TRUE(fakes::WaitUntil([&] { return Count(sim.process->Stdout(), "sample ") > before; },
                               kSampleWait));
  EXPECT_THAT(sim.process->Stdout(), HasSubstr("\nws closed: closed\n"));
  ExpectCleanStop(*agent, "agent");
  ExpectCleanStop(*sim.process, "sim");
}

// The switches that bench/run and bench/fleet use: TLS on both servers, kept
// and closed router connections, the memory total from "hardwareinfo", and
// one line per arrival in place of each sample.
TEST(SimTest, BenchSwitchesStillCarrySamples) {
  constexpr double kRouterMemory = 8192.0 * 1048576;
  struct Case {
    std::vector<std::string> args;
    std::string scheme;
    std::string marker;  // of the lines that stand for samples
  } cases[] = {
      {{"--tls", "--router-conn", "keep", "--no-memory-total"}, "https://", "sample "},
      {{"--router-conn", "close", "--arrivals"}, "http://", "arrival "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Sim sim = StartSim(c.args);
    ASSERT_THAT(sim.router, ::testing::StartsWith(c.scheme + "127.0.0.1:"));
    ASSERT_THAT(sim.server, ::testing::StartsWith(c.scheme + "127.0.0.1:"));
    auto agent = StartAgent(sim, {"-insecure"});
    EXPECT_TRUE(
        fakes::WaitUntil([&] { return Count(sim.process->Stdout(), c.marker) >= 3; }, kSampleWait))
        << sim.process->Stdout() << agent->Stderr();
    const std::string out = sim.process->Stdout();
    if (c.marker == "sample ") {
      // Without the total in the system status only "hardwareinfo" gives it;
      // the agent's own fallback would be 3 GiB.
      EXPECT_EQ(Number(Decode(After(out, "sample ").back()).get(), "ram", "total"), kRouterMemory);
    } else {
      EXPECT_EQ(Count(out, "sample "), 0u) << out;
      for (const std::string& rest : After(out, "arrival ")) {
        EXPECT_THAT(rest, ::testing::MatchesRegex("[0-9]+ [0-9]+\\.[0-9]{3}"));
      }
    }
    ExpectCleanStop(*agent, "agent");
    ExpectCleanStop(*sim.process, "sim");
  }
}

// --tls as a real pair: the router's certificate of its own, trusted by the
// pin that the simulator prints, and the server's, trusted through the file
// of --cert-out; neither without those, and no -insecure anywhere.
TEST(SimTest, TlsRouterIsTrustedByItsPinAndTheServerByTheCertificateItWrote) {
  fakes::TempDir dir("orvel-sim-tls");
  ASSERT_FALSE(dir.path().empty());
  const std::string cert = dir.path() + "/server.pem";
  Sim sim = StartSim({"--tls", "--cert-out", cert});
  ASSERT_THAT(sim.server, ::testing::StartsWith("https://127.0.0.1:"));
  ASSERT_TRUE(sim.process->WaitForStdout("\nrouter pin: sha256//", kSampleWait));
  ASSERT_TRUE(fakes::WaitUntil([&] { return Count(sim.process->Stdout(), "router pin: ") == 1; },
                               kSampleWait));
  const std::string pin = "sha256//" + After(sim.process->Stdout(), "router pin: sha256//")[0];
  ASSERT_EQ(pin.size(), 52u) << pin;
  const std::vector<std::string> trust = {"SSL_CERT_FILE=" + cert, "SSL_CERT_DIR="};

  // The router's certificate names none of its addresses, and no CA signed it.
  fakes::ChildProcess unpinned(fakes::AgentArgv({"-orvel-url", sim.router, "-server", sim.server}),
                               trust);
  EXPECT_EQ(unpinned.Wait(kSampleWait), 1);
  EXPECT_THAT(unpinned.Stderr(), HasSubstr("(the certificate's pin: " + pin + ")"));

  std::vector<std::string> pinned = trust;
  pinned.push_back("ORVEL_ROUTER_PIN=" + pin);
  fakes::ChildProcess agent(fakes::AgentArgv({"-orvel-url", sim.router, "-server", sim.server,
                                              "-interval", "0.2", "-test"}),
                            pinned);
  EXPECT_TRUE(fakes::WaitUntil(
      [&] {
        const std::string out = sim.process->Stdout();
        return Count(out, "upload ") >= 1 && Count(out, "sample ") >= 2;
      },
      kSampleWait))
      << sim.process->Stdout() << agent.Stderr();
  ExpectCleanStop(agent, "agent");
  ExpectCleanStop(*sim.process, "sim");
}

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The printed router pin, once it is there; "" when it does not come.
std::string PrintedPin(const Sim& sim) {
  if (!fakes::WaitUntil([&] { return Count(sim.process->Stdout(), "router pin: ") == 1; },
                        kSampleWait)) {
    return "";
  }
  return "sha256//" + After(sim.process->Stdout(), "router pin: sha256//")[0];
}

// An instance set up against the simulator stays valid when it restarts
// with the same --keys-dir: its router pin and its server certificate are
// those of the first start, in a folder only its user can enter.
TEST(SimTest, KeptKeysMakeARestartedSimulatorTheSameToTheAgent) {
  fakes::TempDir dir("orvel-sim-keys");
  ASSERT_FALSE(dir.path().empty());
  const std::string keys = dir.path() + "/keys";
  const std::string cert = keys + "/server-cert.pem";
  std::string first_pin;
  std::string first_cert;
  {
    Sim sim = StartSim({"--tls", "--keys-dir", keys});
    first_pin = PrintedPin(sim);
    ASSERT_EQ(first_pin.size(), 52u) << sim.process->Stdout() << sim.process->Stderr();
    ExpectCleanStop(*sim.process, "sim");
    EXPECT_THAT(sim.process->Stderr(),
                HasSubstr("orvel-sim: new keys, kept for the next start in " + keys +
                          "; the server's certificate is " + cert));
    first_cert = FileText(cert);
    ASSERT_THAT(first_cert, HasSubstr("-----BEGIN CERTIFICATE-----"));
  }
  EXPECT_EQ(ModeOf(keys), 0700u);
  EXPECT_EQ(ModeOf(keys + "/server-key.pem"), 0600u);
  EXPECT_EQ(ModeOf(keys + "/router-key.pem"), 0600u);
  EXPECT_EQ(ModeOf(cert), 0644u);

  Sim sim = StartSim({"--tls", "--keys-dir", keys});
  EXPECT_EQ(PrintedPin(sim), first_pin);
  EXPECT_EQ(FileText(cert), first_cert);
  EXPECT_THAT(sim.process->Stderr(), HasSubstr("orvel-sim: the keys kept in " + keys));
  fakes::ChildProcess agent(
      fakes::AgentArgv(
          {"-orvel-url", sim.router, "-server", sim.server, "-interval", "0.2", "-test"}),
      {"SSL_CERT_FILE=" + cert, "SSL_CERT_DIR=", "ORVEL_ROUTER_PIN=" + first_pin});
  EXPECT_TRUE(fakes::WaitUntil(
      [&] {
        const std::string out = sim.process->Stdout();
        return Count(out, "upload ") >= 1 && Count(out, "sample ") >= 2;
      },
      kSampleWait))
      << sim.process->Stdout() << agent.Stderr();
  ExpectCleanStop(agent, "agent");
  ExpectCleanStop(*sim.process, "sim");
}

// A folder for private keys that others could read or change, or kept
// files that no longer fit, stop the start with what to do about them.
TEST(SimTest, AKeysFolderThatIsNotPrivateOrNoLongerFitsIsRefused) {
  fakes::TempDir dir("orvel-sim-keys-bad");
  ASSERT_FALSE(dir.path().empty());
  std::string err;
  const auto one = sim::TestCert::Create(&err);
  const auto other = sim::TestCert::Create(&err);
  ASSERT_TRUE(one && other) << err;
  const auto folder = [&](const std::string& name, mode_t mode) {
    const std::string path = dir.path() + "/" + name;
    return ::mkdir(path.c_str(), 0700) == 0 && ::chmod(path.c_str(), mode) == 0 ? path : "";
  };
  const auto put = [](const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  };
  struct Case {
    std::string name;
    std::function<std::string()> make;  // the folder to give; "" on failure
    std::string error;
  } cases[] = {
      {"a link to a private folder",
       [&] {
         const std::string target = folder("target", 0700);
         const std::string link = dir.path() + "/link";
         return ::symlink(target.c_str(), link.c_str()) == 0 ? link : "";
       },
       "link is a symbolic link, which is not followed for keys"},
      {"a folder others may read", [&] { return folder("open", 0755); },
       "open is open to others (mode 0755): keys need a folder of your own (chmod 700 "},
      {"a key without its certificate",
       [&] {
         const std::string path = folder("half", 0700);
         put(path + "/server-key.pem", one->KeyPem());
         return path;
       },
       "half/server-cert.pem: no such file or directory: remove "},
      {"a key that is not the certificate's",
       [&] {
         const std::string path = folder("mixed", 0700);
         put(path + "/server-key.pem", other->KeyPem());
         put(path + "/server-cert.pem", one->CertPem());
         return path;
       },
       "mixed/server-key.pem is not the key of "},
      {"a file in place of a folder",
       [&] {
         const std::string path = dir.path() + "/file";
         put(path, "x");
         return path;
       },
       "file is not a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string keys = c.make();
    ASSERT_FALSE(keys.empty());
    fakes::ChildProcess sim({ORVEL_SIM_BIN, "--tls", "--keys-dir", keys});
    EXPECT_EQ(sim.Wait(kSampleWait), 1);
    EXPECT_THAT(sim.Stderr(), HasSubstr("orvel-sim: --keys-dir: " + dir.path() + "/" + c.error));
    EXPECT_EQ(FileText(dir.path() + "/target/server-key.pem"), "") << "nothing written through";
  }
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  const std::string theirs = folder("theirs", 0700);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  fakes::ChildProcess sim({ORVEL_SIM_BIN, "--tls", "--keys-dir", theirs});
  EXPECT_EQ(sim.Wait(kSampleWait), 1);
  EXPECT_THAT(sim.Stderr(), HasSubstr(theirs + " belongs to another user (uid 65534)"));
}

// The trial's certificate is trusted by root afterwards: what another user
// planted where it goes is refused, never written through.
TEST(SimTest, TheCertificateIsNeverWrittenThroughALinkPlantedInItsPlace) {
  fakes::TempDir dir("orvel-sim-link");
  ASSERT_FALSE(dir.path().empty());
  const std::string victim = dir.path() + "/victim";
  const std::string cert = dir.path() + "/server.pem";
  std::ofstream(victim) << "keep\n";
  ASSERT_EQ(::symlink(victim.c_str(), cert.c_str()), 0);
  fakes::ChildProcess sim({ORVEL_SIM_BIN, "--tls", "--cert-out", cert});
  EXPECT_EQ(sim.Wait(kSampleWait), 1);
  EXPECT_THAT(sim.Stderr(), HasSubstr("orvel-sim: cannot write " + cert +
                                      ": is a symbolic link, which is not followed"));
  std::ifstream in(victim, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
            "keep\n");
}

TEST(SimTest, OptionErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string text;  // on stdout for 0, stderr otherwise
  } cases[] = {
      {{"--help"}, 0, "--router-fail MODE"},
      {{"--bogus"}, 2, "unknown option: --bogus"},
      {{"--router-fail", "sometimes"}, 2, "invalid value for --router-fail"},
      {{"--lose-login=-1"}, 2, "invalid value for --lose-login"},
      {{"--token"}, 2, "option --token needs a value"},
      {{"--quiet=1"}, 2, "option --quiet takes no value"},
      {{"--router-conn", "sometimes"}, 2, "invalid value for --router-conn"},
      {{"--cert-out", "/tmp/orvel-sim-unused.pem"}, 2, "option --cert-out needs --tls"},
      {{"--keys-dir", "/tmp/orvel-sim-unused"}, 2, "option --keys-dir needs --tls"},
      {{"--listen", "router.lan"}, 2, "invalid value for --listen"},
      {{"--listen", "0.0.0.0"},
       2,
       "--listen 0.0.0.0: not a loopback address; other hosts that reach it could log in"},
      {{"--listen=10.0.0.1", "--quiet"}, 2, "Give --allow-remote as well if that is meant"},
      // An address of no interface here (TEST-NET-1): the warning comes
      // before the port is taken, and nothing listens.
      {{"--listen", "192.0.2.1", "--allow-remote"},
       1,
       "orvel-sim: warning: listening on 192.0.2.1, beyond loopback: any host that reaches it"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {ORVEL_SIM_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    fakes::ChildProcess sim(argv);
    EXPECT_EQ(sim.Wait(10s), c.status) << c.args[0];
    EXPECT_THAT(c.status == 0 ? sim.Stdout() : sim.Stderr(), HasSubstr(c.text));
  }
}

}  // namespace
}  // namespace orvel
