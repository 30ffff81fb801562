// Two network namespaces of a test's own, joined by a veth pair and reachable
// from nowhere else: the agent's side holds kAgentAddress, the server's side
// kServerAddress. Packets to and from chosen TCP ports of the server's side
// can be dropped silently (nft rules inside that namespace), as by a dead
// link that sends no reset. A silent peer's SYN is resent with exponential
// back-off from the first time, as on every kernel. Needs root and Debian's
// iproute2 and nftables.
//
// The agent's side may get a resolv.conf of its own, which `ip netns exec`
// puts in place of /etc/resolv.conf (/etc/netns/NAME/resolv.conf), and the
// server's side more addresses, and a name server of the test's.
//
// The owner removes both namespaces, with every process still inside, every
// rule and the agent's /etc/netns/NAME, however the test ends; what a test
// process that was killed left behind is removed by the next Create. One
// thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/tcp_socket.h"

namespace orvel::fakes {

class NamespacePair {
 public:
  static constexpr char kAgentAddress[] = "10.217.0.1";
  static constexpr char kServerAddress[] = "10.217.0.2";

  // Nothing, with the reason in *why_not, when namespaces cannot be made
  // here (not root, no `ip` or `nft`) or the set-up fails.
  static std::unique_ptr<NamespacePair> Create(std::string* why_not);
  ~NamespacePair();
  NamespacePair(const NamespacePair&) = delete;
  NamespacePair& operator=(const NamespacePair&) = delete;

  // `argv` run inside the agent's or the server's namespace.
  std::vector<std::string> InAgentSide(const std::vector<std::string>& argv) const;
  std::vector<std::string> InServerSide(const std::vector<std::string>& argv) const;

  // From now on every packet to or from these ports of the server's side is
  // dropped without an answer, in both directions.
  bool Silence(const std::vector<uint16_t>& ports, std::string* err);
  // From now on every DNS packet (UDP and TCP port 53) to or from the
  // server's side is dropped; with `address`, only those of that address.
  bool SilenceNameServers(std::string* err, const std::string& address = "");
  // Lets every packet through again.
  bool Restore(std::string* err);

  // One more address of the server's side, in the same /24.
  bool AddServerAddress(const std::string& address, std::string* err);
  // A UDP socket bound to `address` and `port` inside the server's side.
  UniqueFd BindUdpInServerSide(const std::string& address, uint16_t port, std::string* err) const;
  // What the agent's side reads as /etc/resolv.conf.
  bool SetAgentResolvConf(const std::string& text, std::string* err);

 private:
  NamespacePair(std::string ip, std::string nft, std::string agent_ns, std::string server_ns);
  bool SetUp(std::string* err);
  bool Nft(const std::vector<std::string>& words, std::string* err) const;
  // Drops every packet that matches one of `matches` ("in tcp dport 80" ...).
  bool Drop(const std::vector<std::string>& matches, std::string* err);

  const std::string ip_;
  const std::string nft_;
  const std::string agent_ns_;
  const std::string server_ns_;
  // Interface names are short (15 bytes) and live inside the namespaces.
  const std::string agent_if_;
  const std::string server_if_;
};

// Runs `argv` to its end (at most `limit_seconds`); whether it exited 0. Its
// merged output goes to *output when given.
bool RunCommand(const std::vector<std::string>& argv, int limit_seconds, std::string* output);

}  // namespace orvel::fakes
