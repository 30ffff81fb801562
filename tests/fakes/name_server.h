// A name server of a test's own: answers DNS queries over UDP on a socket the
// test bound (on 127.0.0.1, or inside a network namespace of its own). The
// names it is given get their IPv4 address for an A query and no records for
// any other type (so that a resolver asking A and AAAA at once has both
// answers at once); every other name does not exist (NXDOMAIN). Serves on a
// thread of its own until destroyed.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "net/tcp_socket.h"

namespace orvel::fakes {

// Lower-case names without the final dot, and the IPv4 address of each.
using NameAddresses = std::map<std::string, std::string>;

// The answer to the query `packet`, or nothing for what is not a query.
std::optional<std::string> DnsAnswer(std::string_view packet, const NameAddresses& names);

// A UDP socket bound to `address` and `port` (0: any free one) in the calling
// thread's network namespace; invalid, with the reason in *err, on failure.
UniqueFd BindUdp(const std::string& address, uint16_t port, std::string* err);

class NameServer {
 public:
  NameServer(UniqueFd socket, NameAddresses names);
  ~NameServer();
  NameServer(const NameServer&) = delete;
  NameServer& operator=(const NameServer&) = delete;

  int answered() const { return answered_.load(); }

 private:
  void Serve();

  const UniqueFd socket_;
  const NameAddresses names_;
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

}  // namespace orvel::fakes
