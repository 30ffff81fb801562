/*
 * Builds two network namespaces joined by a veth link, so that a test can cut traffic between two
 * sides of one machine. Create checks for root and the tools, sweeps leftovers, then SetUp makes
 * the namespaces, the link and an nftables table on the server side. Drop adds rules to that table
 * and Restore empties it. The work is done by running `ip` and `nft` as child processes through
 * RunCommand, except for BindUdpInServerSide, which enters the namespace itself. The destructor
 * removes both namespaces and what still runs in them.
 */
#include "fakes/net_namespaces.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "fakes/child_process.h"
#include "fakes/name_server.h"

namespace orvel::fakes {
namespace {

// Every name starts with this and the pid of the test that made it, so that
// leftovers of a killed test can be told from pairs still in use.
constexpr char kPrefix[] = "orvel-nf-";
constexpr char kTable[] = "orvel_fault";
constexpr int kCommandSeconds = 30;
// Where `ip netns exec NAME` finds files to put in place of /etc's.
constexpr char kEtcNetns[] = "/etc/netns";

// Returns the first executable match in these directories, whatever PATH says, or "" when there is
// none.
std::string FindTool(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
    const std::string path = std::string(dir) + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

// A namespace lives on while a process is in it, even after its name is deleted, so its processes
// are killed first. If the pids cannot be listed, nothing is killed.
void KillInside(const std::string& ip, const std::string& ns) {
  std::string pids;
  if (!RunCommand({ip, "netns", "pids", ns}, kCommandSeconds, &pids)) return;
  std::istringstream in(pids);
  for (pid_t pid; in >> pid;) ::kill(pid, SIGKILL);
}

// Results are ignored on purpose of use: this also runs for pairs that were only partly made,
// where a namespace or directory may not exist.
void Remove(const std::string& ip, const std::string& ns) {
  KillInside(ip, ns);
  RunCommand({ip, "netns", "del", ns}, kCommandSeconds, nullptr);
  std::error_code ignored;
  std::filesystem::remove_all(std::string(kEtcNetns) + "/" + ns, ignored);
}

// The names in `dir` of pairs whose test process is gone.
std::vector<std::string> StaleNames(const char* dir_path) {
  std::vector<std::string> stale;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(dir_path), ::closedir);
  if (!dir) return stale;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name.rfind(kPrefix, 0) != 0) continue;
    // In "orvel-nf-1234-567890-agent" the prefix takes 9 characters, and atol reads 1234 and stops
    // at the dash.
    const pid_t owner = static_cast<pid_t>(std::atol(name.c_str() + sizeof kPrefix - 1));
    // Signal 0 only tests whether the process exists. Any error other than ESRCH, such as EPERM,
    // means that it does, so its pair is left alone.
    if (owner > 0 && ::kill(owner, 0) != 0 && errno == ESRCH) stale.push_back(name);
  }
  return stale;
}

// Pairs whose test process is gone: killed before its clean-up could run.
void SweepLeftovers(const std::string& ip) {
  for (const std::string& ns : StaleNames("/run/netns")) Remove(ip, ns);
  // A resolv.conf may outlive its namespace.
  for (const std::string& ns : StaleNames(kEtcNetns)) {
    std::error_code ignored;
    std::filesystem::remove_all(std::string(kEtcNetns) + "/" + ns, ignored);
  }
}

}  // namespace

// True only for exit status 0; an empty status compares unequal to 0 and counts as failure.
// *output is filled on failure too, with standard error merged in, because callers put it into
// their messages. It stays untouched when the child does not start.
bool RunCommand(const std::vector<std::string>& argv, int limit_seconds, std::string* output) {
  ChildProcess child(argv, {}, /*merge_output=*/true);
  if (!child.started()) return false;
  const std::optional<int> status = child.Wait(std::chrono::seconds(limit_seconds));
  if (output) *output = child.Stdout();
  return status == 0;
}

std::unique_ptr<NamespacePair> NamespacePair::Create(std::string* why_not) {
  if (::geteuid() != 0) {
    *why_not = "making network namespaces needs root";
    return nullptr;
  }
  std::string ip = FindTool("ip");
  std::string nft = FindTool("nft");
  if (ip.empty() || nft.empty()) {
    *why_not = "needs `ip` (iproute2) and `nft` (nftables)";
    return nullptr;
  }
  SweepLeftovers(ip);
  // Unique within the machine: the pid, and the time for pairs of one test.
  const std::string id =
      std::to_string(::getpid()) + "-" +
      std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000);
  std::unique_ptr<NamespacePair> pair(new NamespacePair(
      std::move(ip), std::move(nft), kPrefix + id + "-agent", kPrefix + id + "-server"));
  // On failure the pair is destroyed here, and its destructor removes whatever steps had already
  // made.
  if (!pair->SetUp(why_not)) return nullptr;
  return pair;
}

// Interface names are limited to 15 characters on Linux, so they carry just the pid and a letter:
// pid 1234 gives "nf1234a" and "nf1234s". They need to be unique only within their own namespace.
NamespacePair::NamespacePair(std::string ip, std::string nft, std::string agent_ns,
                             std::string server_ns)
    : ip_(std::move(ip)),
      nft_(std::move(nft)),
      agent_ns_(std::move(agent_ns)),
      server_ns_(std::move(server_ns)),
      agent_if_("nf" + std::to_string(::getpid()) + "a"),
      server_if_("nf" + std::to_string(::getpid()) + "s") {}

// Deleting a namespace also destroys the veth end inside it, so the link needs no step of its own.
NamespacePair::~NamespacePair() {
  Remove(ip_, agent_ns_);
  Remove(ip_, server_ns_);
}

bool NamespacePair::SetUp(std::string* err) {
  const std::string& agent_if = agent_if_;
  const std::string& server_if = server_if_;
  // The order matters: the link needs both namespaces, and the addresses need the link. Each step
  // must have at least four words, because the error message below reads step[1] to step[3].
  const std::vector<std::vector<std::string>> steps = {
      {ip_, "netns", "add", agent_ns_},
      {ip_, "netns", "add", server_ns_},
      {ip_, "link", "add", agent_if, "netns", agent_ns_, "type", "veth", "peer", "name", server_if,
       "netns", server_ns_},
      {ip_, "-n", agent_ns_, "addr", "add", std::string(kAgentAddress) + "/24", "dev", agent_if},
      {ip_, "-n", server_ns_, "addr", "add", std::string(kServerAddress) + "/24", "dev", server_if},
      {ip_, "-n", agent_ns_, "link", "set", "lo", "up"},
      {ip_, "-n", server_ns_, "link", "set", "lo", "up"},
      {ip_, "-n", agent_ns_, "link", "set", agent_if, "up"},
      {ip_, "-n", server_ns_, "link", "set", server_if, "up"},
  };
  for (const auto& step : steps) {
    std::string output;
    if (!RunCommand(step, kCommandSeconds, &output)) {
      *err = "`" + step[1] + " " + step[2] + " " + step[3] + "` failed: " + output;
      return false;
    }
  }
  // Newer kernels resend a SYN every second a few times before they back
  // off; the kernels our users run (Debian 12: 6.1) back off from the first.
  // The harder case is played.
  for (const std::string& ns : {agent_ns_, server_ns_}) {
    // A kernel without this setting has no such file and is left as it is. The result is not
    // checked, so a failure here does not fail the set-up.
    RunCommand({ip_, "netns", "exec", ns, "sh", "-c",
                "f=/proc/sys/net/ipv4/tcp_syn_linear_timeouts; [ ! -e $f ] || echo 0 > $f"},
               kCommandSeconds, nullptr);
  }
  // Both chains accept by default, so traffic flows until Drop adds rules. The names "in" and
  // "out" are the first word of every rule text given to Drop in this code.
  return Nft({"add",    "table",    "inet",   kTable,   ";",      "add",    "chain",  "inet",
              kTable,   "in",       "{",      "type",   "filter", "hook",   "input",  "priority",
              "0",      ";",        "policy", "accept", ";",      "}",      ";",      "add",
              "chain",  "inet",     kTable,   "out",    "{",      "type",   "filter", "hook",
              "output", "priority", "0",      ";",      "policy", "accept", ";",      "}"},
             err);
}

// The words reach nft as separate arguments with no shell between, so ";" and "{" need no quoting.
bool NamespacePair::Nft(const std::vector<std::string>& words, std::string* err) const {
  std::vector<std::string> argv = {ip_, "netns", "exec", server_ns_, nft_};
  argv.insert(argv.end(), words.begin(), words.end());
  std::string output;
  if (RunCommand(argv, kCommandSeconds, &output)) return true;
  *err = "nft failed: " + output;
  return false;
}

// `ip netns exec` mounts the files of /etc/netns/NAME over those in /etc, so SetAgentResolvConf
// has to run before the command that should see its text.
std::vector<std::string> NamespacePair::InAgentSide(const std::vector<std::string>& argv) const {
  std::vector<std::string> full = {ip_, "netns", "exec", agent_ns_};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

std::vector<std::string> NamespacePair::InServerSide(const std::vector<std::string>& argv) const {
  std::vector<std::string> full = {ip_, "netns", "exec", server_ns_};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

// Each match starts with its chain: "in tcp dport 443" becomes "add rule inet orvel_fault in tcp
// dport 443 drop". Dropped packets get no reply, so a peer sees silence and not a refusal.
bool NamespacePair::Drop(const std::vector<std::string>& matches, std::string* err) {
  std::vector<std::string> words;
  // One transaction: every direction falls silent at once.
  for (const std::string& rule : matches) {
    if (!words.empty()) words.push_back(";");
    words.insert(words.end(), {"add", "rule", "inet", kTable});
    std::istringstream in(rule);
    for (std::string w; in >> w;) words.push_back(w);
    words.push_back("drop");
  }
  return Nft(words, err);
}

// Two rules a port, one for packets to it and one for packets from it. They match every packet, so
// connections that are already open fall silent as well.
bool NamespacePair::Silence(const std::vector<uint16_t>& ports, std::string* err) {
  std::vector<std::string> matches;
  for (const uint16_t port : ports) {
    const std::string p = std::to_string(port);
    matches.push_back("in tcp dport " + p);
    matches.push_back("out tcp sport " + p);
  }
  return Drop(matches, err);
}

bool NamespacePair::SilenceNameServers(std::string* err, const std::string& address) {
  const std::string to = address.empty() ? "" : "ip daddr " + address + " ";
  const std::string from = address.empty() ? "" : "ip saddr " + address + " ";
  return Drop({"in " + to + "udp dport 53", "out " + from + "udp sport 53",
               "in " + to + "tcp dport 53", "out " + from + "tcp sport 53"},
              err);
}

bool NamespacePair::AddServerAddress(const std::string& address, std::string* err) {
  std::string output;
  if (RunCommand({ip_, "-n", server_ns_, "addr", "add", address + "/24", "dev", server_if_},
                 kCommandSeconds, &output)) {
    return true;
  }
  *err = "`ip addr add " + address + "` failed: " + output;
  return false;
}

UniqueFd NamespacePair::BindUdpInServerSide(const std::string& address, uint16_t port,
                                            std::string* err) const {
  // A thread of its own enters the namespace; a socket made there stays in
  // it, whatever thread uses it later.
  UniqueFd socket;
  // setns() with CLONE_NEWNET moves only the calling thread, so the rest of the test stays in its
  // own namespace. The immediate join() makes the result ready and keeps the captured references
  // valid.
  std::thread([&] {
    const UniqueFd ns(::open(("/run/netns/" + server_ns_).c_str(), O_RDONLY | O_CLOEXEC));
    if (!ns.valid() || ::setns(ns.get(), CLONE_NEWNET) != 0) {
      *err = "entering " + server_ns_ + ": " + ErrnoText(errno);
      return;
    }
    socket = BindUdp(address, port, err);
  }).join();
  return socket;
}

bool NamespacePair::SetAgentResolvConf(const std::string& text, std::string* err) {
  const std::string dir = std::string(kEtcNetns) + "/" + agent_ns_;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::ofstream out(dir + "/resolv.conf", std::ios::trunc);
  out << text;
  // Closing flushes the stream, so a write error that shows only then is still caught by the check
  // below.
  out.close();
  if (ec || out.fail()) {
    *err = "cannot write " + dir + "/resolv.conf";
    return false;
  }
  return true;
}

// Flushing deletes the rules but keeps the chains, so Drop can be used again. It lifts every
// earlier Drop at once, whichever method added it.
bool NamespacePair::Restore(std::string* err) {
  return Nft({"flush", "chain", "inet", kTable, "in", ";", "flush", "chain", "inet", kTable, "out"},
             err);
}

}  // namespace orvel::fakes
