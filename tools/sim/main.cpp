// orvel-sim: a simulated Orvel router and Vantle server on 127.0.0.1 (or the
// address of --listen) for trying the agent by hand and for end-to-end tests. Prints the two
// addresses first (with --tls, then the router's pin), then one line per event, each flushed at
// once; runs until SIGINT or SIGTERM and then exits 0 with every thread stopped.
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kept_keys.h"
#include "platform/small_file.h"
#include "platform/steady_clock.h"
#include "sim/sim_vantle_server.h"
#include "sim/test_certs.h"
#include "sim_options.h"
#include "sim_router.h"

namespace {

using orvel::sim::SimEvent;
using orvel::sim::SimOptions;
using orvel::sim::SimVantleServer;

// A whole line on standard output from any thread, flushed so that a reader
// of a pipe sees it at once. One fwrite: stdio locks the stream for each call,
// so lines from two threads never mix.
void PrintLine(const std::string& line) {
  const std::string whole = line + '\n';
  std::fwrite(whole.data(), 1, whole.size(), stdout);
  std::fflush(stdout);
}

std::string EventLine(SimEvent event, const std::string& text) {
  switch (event) {
    case SimEvent::kUpload:
      return "upload " + text;
    case SimEvent::kSample:
      return "sample " + text;
    case SimEvent::kChannelOpened:
      return "ws connected";
    case SimEvent::kChannelClosed:
      return "ws closed: " + text;
    case SimEvent::kRefused:
      return text;
    case SimEvent::kUpgradeHeld:
      return "ws upgrade held";
  }
  return text;
}

// How often timed switches are looked at while waiting for a signal.
constexpr auto kTickNanos = 100'000'000L;

// A fleet of agents holds two connections each, beyond the usual soft limit.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

// The server's certificate names where it listens, so that an agent told to
// trust it (--cert-out) accepts it there.
orvel::sim::TestCertNames ServerNames(const SimOptions& options) {
  orvel::sim::TestCertNames names;
  if (options.listen != "127.0.0.1") names.ips.push_back(options.listen);
  return names;
}

// A router makes a certificate of its own that names none of the addresses
// it is reached at: an agent trusts it by its pin, or not at all.
orvel::sim::TestCertNames RouterNames() {
  orvel::sim::TestCertNames names;
  names.dns = {"router.lan"};
  names.ips = {};
  names.common_name = "Orvel router";
  return names;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orvel::sim;
  const std::vector<std::string> args(argv, argv + argc);
  SimOptions options;
  std::string err;
  switch (ParseSimOptions(args, &options, &err)) {
    case ParseResult::kHelp:
      std::fputs(SimUsage(args[0]).c_str(), stdout);
      return 0;
    case ParseResult::kError:
      std::fprintf(stderr, "%s\n%s", err.c_str(), SimUsage(args[0]).c_str());
      return 2;
    case ParseResult::kOk:
      break;
  }

  // Signals are taken by sigtimedwait below; blocked before any thread
  // exists so that every thread inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  sigaddset(&signals, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A reader of our output that goes away must not kill us mid-shutdown.
  signal(SIGPIPE, SIG_IGN);

  if (!IsLoopback(options.listen)) {
    std::fprintf(stderr,
                 "orvel-sim: warning: listening on %s, beyond loopback: any host that reaches it "
                 "can log in to the simulated router and report to its server with the "
                 "simulator's credentials\n",
                 options.listen.c_str());
  }
  RaiseDescriptorLimit();
  std::unique_ptr<orvel::sim::TestCert> cert;
  std::unique_ptr<orvel::sim::TestCert> router_cert;
  if (options.tls && !options.keys_dir.empty()) {
    bool made_server = false;
    bool made_router = false;
    if (!PrepareKeysDir(options.keys_dir, &err) ||
        !(cert = KeptCert(options.keys_dir, "server", ServerNames(options), options.listen,
                          &made_server, &err)) ||
        !(router_cert =
              KeptCert(options.keys_dir, "router", RouterNames(), "", &made_router, &err))) {
      std::fprintf(stderr, "orvel-sim: --keys-dir: %s\n", err.c_str());
      return 1;
    }
    std::fprintf(
        stderr, "orvel-sim: %s %s; the server's certificate is %s/server-cert.pem\n",
        made_server || made_router ? "new keys, kept for the next start in" : "the keys kept in",
        options.keys_dir.c_str(), options.keys_dir.c_str());
  } else if (options.tls) {
    cert = orvel::sim::TestCert::Create(ServerNames(options), &err);
    if (cert) router_cert = orvel::sim::TestCert::Create(RouterNames(), &err);
    if (!cert || !router_cert) {
      std::fprintf(stderr, "orvel-sim: no certificate: %s\n", err.c_str());
      return 1;
    }
  }
  // Only with --tls, which made `cert`.
  if (!options.cert_out.empty() &&
      !orvel::WriteWholeFile(options.cert_out, cert->CertPem(), 0644, &err)) {
    std::fprintf(stderr, "orvel-sim: cannot write %s: %s\n", options.cert_out.c_str(), err.c_str());
    return 1;
  }

  SimRouter router(options, PrintLine, router_cert ? router_cert->CertPem() : "",
                   router_cert ? router_cert->KeyPem() : "");
  SimVantleServer::Options server_options;
  server_options.token = options.token;
  server_options.read_channel = !options.ws_no_read;
  server_options.close_channel_after = options.ws_close_after;
  server_options.max_connections = options.max_connections;
  server_options.address = options.listen;
  server_options.port = static_cast<uint16_t>(options.server_port);
  if (cert) {
    server_options.tls = orvel::sim::ServerTlsContext(*cert);
    if (!server_options.tls) {
      std::fputs("orvel-sim: the certificate does not load\n", stderr);
      return 1;
    }
  }
  const auto start = orvel::SteadyClock::now();
  SimVantleServer server(server_options, [&](SimEvent event, const std::string& text) {
    if (event == SimEvent::kSample && options.arrivals) {
      // Each channel has a thread of its own, whose id names the channel.
      const double t = std::chrono::duration<double>(orvel::SteadyClock::now() - start).count();
      char line[64];
      std::snprintf(line, sizeof line, "arrival %d %.3f", static_cast<int>(gettid()), t);
      PrintLine(line);
      return;
    }
    if (options.quiet && (event == SimEvent::kUpload || event == SimEvent::kSample)) return;
    PrintLine(EventLine(event, text));
  });

  if (!router.Start()) {
    std::fputs("orvel-sim: the router could not start\n", stderr);
    return 1;
  }
  if (!server.Start(&err)) {
    std::fprintf(stderr, "orvel-sim: the server could not start: %s\n", err.c_str());
    router.Stop();
    return 1;
  }
  PrintLine("router: " + router.BaseURL());
  PrintLine("server: " + server.BaseURL());
  // What a router's own management page shows, for comparing with the pin
  // that the agent's check reports.
  if (router_cert) PrintLine("router pin: " + router_cert->Pin());
  router.Tick();

  bool answer_upgrades = true;
  for (;;) {
    const timespec tick{0, kTickNanos};
    const int sig = sigtimedwait(&signals, nullptr, &tick);
    if (sig == SIGINT || sig == SIGTERM) break;
    if (sig == SIGUSR1) {
      PrintLine("ws closing (SIGUSR1)");
      server.CloseChannels();
    }
    if (sig == SIGUSR2) {
      // Released, the requests held meanwhile are dropped unanswered.
      answer_upgrades = !answer_upgrades;
      server.SetAnswerUpgrades(answer_upgrades);
      PrintLine(answer_upgrades ? "ws upgrades answered (SIGUSR2)" : "ws upgrades held (SIGUSR2)");
    }
    router.Tick();
  }
  server.Stop();
  router.Stop();
  PrintLine("stopped");
  return 0;
}
