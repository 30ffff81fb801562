// A TCP peer on 127.0.0.1 that never says a word: the far end of a link that
// fails by silence, for tests of what a connect, a TLS handshake or a request
// does when nothing answers.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "net/tcp_socket.h"
#include "platform/mutex.h"

namespace orvel::fakes {

class SilentPeer {
 public:
  enum class Mode {
    // Takes every connection and keeps what arrives.
    kAccepting,
    // Fills its own accept queue first, so that the next connect to it is
    // left without an answer.
    kSynUnanswered,
  };

  explicit SilentPeer(Mode mode);
  ~SilentPeer();
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;

  uint16_t port() const { return port_; }  // 0 when it could not listen
  std::string Received() const EXCLUDES(mu_);
  // A connect to this peer from outside its own fillers waits for its answer.
  bool HasUnansweredConnect() const;

 private:
  void Serve() EXCLUDES(mu_);

  UniqueFd listener_;
  uint16_t port_ = 0;
  std::vector<UniqueFd> fillers_;
  std::vector<uint16_t> filler_ports_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable Mutex mu_;
  std::string received_ GUARDED_BY(mu_);
};

}  // namespace orvel::fakes
