// Two network namespaces of a test's own, joined by a veth pair and reachable
// from nowhere else: the agent's side holds kAgentAddress, the server's side
// kServerAddress. Packets to and from chosen TCP ports of the server's side
// can be dropped silently (nft rules inside that namespace), as by a dead
// link that sends no reset. A silent peer's SYN is resent with exponential
// back-off from the first time, as on every kernel. Needs root and Debian's
// iproute2 and nftables.
//
// The owner removes both namespaces, with every process still inside and
// every rule, however the test ends; a pair left behind by a test process
// that was killed is removed by the next Create. One thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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
  // Lets every packet through again.
  bool Restore(std::string* err);

 private:
  NamespacePair(std::string ip, std::string nft, std::string agent_ns, std::string server_ns);
  bool SetUp(std::string* err);
  bool Nft(const std::vector<std::string>& words, std::string* err) const;

  const std::string ip_;
  const std::string nft_;
  const std::string agent_ns_;
  const std::string server_ns_;
};

// Runs `argv` to its end (at most `limit_seconds`); whether it exited 0. Its
// merged output goes to *output when given.
bool RunCommand(const std::vector<std::string>& argv, int limit_seconds, std::string* output);

}  // namespace orvel::fakes
