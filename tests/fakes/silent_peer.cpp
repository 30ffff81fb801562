/*
 * Offers two kinds of silence on one listening socket. When accepting, a thread runs Serve, which
 * takes connections and stores what they send in received_ under mu_, but writes nothing back.
 * Otherwise no thread runs: the constructor's own connects occupy the short accept queue, and
 * HasUnansweredConnect looks in the kernel's socket table for a stuck connect that is not one of
 * them.
 */
#include "fakes/silent_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>

#include "fakes/proc_stats.h"
#include "sim/loopback_listener.h"

namespace orvel::fakes {

SilentPeer::SilentPeer(Mode mode) {
  const bool accepting = mode == Mode::kAccepting;
  uint16_t port = 0;
  std::string err;
  // A backlog of 0 queues one connection; the SYNs after it are dropped.
  listener_ = sim::ListenOnLoopback(0, 0, accepting ? sim::kListenBacklog : 0, &port, &err);
  if (!listener_.valid()) return;
  port_ = port;
  if (accepting) {
    // Started from the body, when mu_ and received_, declared after thread_, already exist.
    thread_ = std::thread([this] { Serve(); });
    return;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port_);
  for (int i = 0; i < 3; ++i) {
    // Non-blocking, so that a connect whose SYN is dropped does not hold up the constructor.
    UniqueFd c(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    (void)::connect(c.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    sockaddr_in local{};
    socklen_t local_len = sizeof local;
    ::getsockname(c.get(), reinterpret_cast<sockaddr*>(&local), &local_len);
    // The connect has chosen a local port by now; HasUnansweredConnect leaves these ports out.
    filler_ports_.push_back(ntohs(local.sin_port));
    fillers_.push_back(std::move(c));
  }
}

SilentPeer::~SilentPeer() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

std::string SilentPeer::Received() const {
  MutexLock lock(mu_);
  return received_;
}

bool SilentPeer::HasUnansweredConnect() const {
  for (const auto& s : TcpSockets()) {
    if (s.remote_port == port_ && s.state == TcpState::kSynSent &&
        std::find(filler_ports_.begin(), filler_ports_.end(), s.local_port) ==
            filler_ports_.end()) {
      return true;
    }
  }
  return false;
}

void SilentPeer::Serve() {
  std::vector<UniqueFd> conns;
  while (!stop_.load()) {
    std::vector<pollfd> fds{{listener_.get(), POLLIN, 0}};
    for (const UniqueFd& c : conns) fds.push_back({c.get(), POLLIN, 0});
    // The 50 ms limit lets the loop see stop_ even when no traffic comes.
    if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      UniqueFd c(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (c.valid()) conns.push_back(std::move(c));
    }
    // fds was built before the accept, so index i still fits; a new connection is polled from the
    // next round.
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (n <= 0) continue;  // kept open: the peer ends, we stay silent
      MutexLock lock(mu_);
      received_.append(buf, static_cast<size_t>(n));
    }
  }
}

}  // namespace orvel::fakes
