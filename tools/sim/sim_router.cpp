#include "sim_router.h"

#include <httplib.h>
#include <sys/socket.h>

#include "platform/steady_clock.h"
#include "router_data.h"

namespace orvel::sim {

using sim::FakeRouter;
using sim::RouterReply;
using sim::RouterRequest;

namespace {

// A keeping router holds a connection through the agent's idle time between
// samples; the default interval is 5 s.
constexpr time_t kKeepIdleSeconds = 60;
constexpr size_t kKeepRequests = 1'000'000'000;

// The HTTP library listens with a backlog of 5: a burst of connections from
// a fleet of agents would wait for a SYN retransmit (1 s) past that.
constexpr int kListenBacklog = 4096;

// A session for each of as many agents as a fleet of them may run against
// one simulator, as a router keeps one for each browser signed in: with
// fewer, each login would end another client's session and every sample of
// the fleet would cost a login.
constexpr int kSessions = 4096;

void Tune(httplib::Server& server, const SimOptions& options, std::atomic<int>* listen_fd) {
  server.set_socket_options([listen_fd](int fd) {
    const int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listen_fd->store(fd);
  });
  switch (options.router_connections) {
    case RouterConnections::kDefault:
      break;
    case RouterConnections::kKeep:
      server.set_keep_alive_max_count(kKeepRequests);
      server.set_keep_alive_timeout(kKeepIdleSeconds);
      break;
    case RouterConnections::kClose:
      server.set_keep_alive_max_count(1);
      break;
  }
  if (options.router_threads > 0) {
    const size_t threads = options.router_threads;
    // The library owns and deletes the queue it is given.
    server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  }
}

}  // namespace

SimRouter::SimRouter(const SimOptions& options, Print print, std::string cert_pem,
                     std::string key_pem)
    : options_(options),
      print_(std::move(print)),
      start_(SteadyClock::now()),
      router_(FakeRouter::Config{options.user, options.password, std::move(cert_pem),
                                 std::move(key_pem), kSessions}),
      lose_next_(options.lose_login_next) {
  router_.ConfigureServer(
      [&options, this](httplib::Server& server) { Tune(server, options, &listen_fd_); });
  // It runs for hours; the request log is for tests.
  router_.SetRecordRequests(false);
  router_.SetDelay(options.router_delay);
  router_.SetDataProvider([this](const std::string& func, const std::optional<std::string>& type) {
    return RouterData(func, type, Seconds(), !options_.no_memory_total);
  });
  router_.SetOverride([this](const RouterRequest& req) { return Intercept(req); });
}

double SimRouter::Seconds() const {
  return std::chrono::duration<double>(SteadyClock::now() - start_).count();
}

bool SimRouter::Start() {
  if (!router_.Start(options_.router_port, options_.listen)) return false;
  // A second listen() on the listening socket only changes its backlog.
  if (const int fd = listen_fd_.load(); fd >= 0) ::listen(fd, kListenBacklog);
  return true;
}

void SimRouter::Tick() {
  const auto elapsed = SteadyClock::now() - start_;
  if (!password_changed_ && options_.password_change_after &&
      elapsed >= *options_.password_change_after) {
    password_changed_ = true;
    router_.SetPassword("not-" + options_.password);
    print_("router password changed");
  }
  if (failure_applied_ || options_.router_failure == RouterFailure::kNone) return;
  if (elapsed < options_.router_fail_after) return;
  failure_applied_ = true;
  if (options_.router_failure == RouterFailure::kRefuse) {
    router_.Stop();
    print_("router failing: port closed");
  } else {
    failing_.store(true);
    print_("router failing: calls answer 500");
  }
}

std::optional<RouterReply> SimRouter::Intercept(const RouterRequest& req) {
  if (req.path == "/Action/login") {
    if (!options_.quiet) print_("router login");
    return std::nullopt;
  }
  if (failing_.load()) return RouterReply{500, R"({"Result":50000})", {}, {}};
  bool lose = false;
  {
    MutexLock lock(mu_);
    ++calls_;
    if (lose_next_ > 0) {
      --lose_next_;
      lose = true;
    }
    if (options_.lose_login_every > 0 && calls_ % options_.lose_login_every == 0) lose = true;
  }
  if (!lose) return std::nullopt;
  if (!options_.quiet) print_("router login lost (10014) on " + req.func_name);
  return RouterReply{200, R"({"Result":10014})", {}, {}};
}

}  // namespace orvel::sim
