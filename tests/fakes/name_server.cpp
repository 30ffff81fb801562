/*
 * Answers DNS queries over UDP from a fixed table of names. DnsAnswer is a pure function from
 * query bytes to reply bytes; Serve receives a packet, passes it through DnsAnswer and sends the
 * result back to the sender. A packet that gets no answer is dropped in silence and not counted.
 * The serving thread shares only the two atomics with its owner, since the socket and the names
 * are const.
 */
#include "fakes/name_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/ascii.h"

namespace orvel::fakes {
namespace {

constexpr size_t kHeaderBytes = 12;
constexpr uint16_t kTypeA = 1;
constexpr uint16_t kClassIn = 1;
constexpr uint8_t kNameError = 3;  // NXDOMAIN
constexpr uint32_t kTtlSeconds = 60;

uint16_t Read16(std::string_view p, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(p[at]) << 8) |
                               static_cast<uint8_t>(p[at + 1]));
}

void Put16(std::string* out, uint16_t v) {
  out->push_back(static_cast<char>(v >> 8));
  out->push_back(static_cast<char>(v & 0xFF));
}

}  // namespace

std::optional<std::string> DnsAnswer(std::string_view packet, const NameAddresses& names) {
  if (packet.size() < kHeaderBytes) return std::nullopt;
  const uint16_t flags = Read16(packet, 2);
  // The top bit of the flags marks a response and the four bits from bit 11 hold the opcode, 0 for
  // a standard query. A plain query with recursion desired has flags 0x0100 and passes.
  const bool is_query = (flags & 0x8000) == 0 && ((flags >> 11) & 0xF) == 0;
  if (!is_query || Read16(packet, 4) != 1) return std::nullopt;
  // The question: labels up to the empty one, then type and class.
  std::string name;
  size_t at = kHeaderBytes;
  for (;;) {
    if (at >= packet.size()) return std::nullopt;
    const size_t len = static_cast<uint8_t>(packet[at++]);
    if (len == 0) break;
    // A label has at most 63 bytes; a larger length byte has one of its two top bits set, as a
    // compression pointer does, and is turned down here.
    if (len > 63 || at + len > packet.size()) return std::nullopt;
    if (!name.empty()) name.push_back('.');
    for (char c : packet.substr(at, len)) name.push_back(AsciiLower(c));
    at += len;
  }
  if (at + 4 > packet.size()) return std::nullopt;
  const uint16_t type = Read16(packet, at);
  const uint16_t qclass = Read16(packet, at + 2);
  at += 4;

  const auto known = names.find(name);
  in_addr address{};
  const bool answers = known != names.end() && type == kTypeA && qclass == kClassIn &&
                       ::inet_pton(AF_INET, known->second.c_str(), &address) == 1;
  std::string out(packet.substr(0, 2));  // the query's id
  // An authoritative answer that keeps the query's recursion-desired bit.
  const uint16_t rcode = known == names.end() ? kNameError : 0;
  // For a query with flags 0x0100 this gives 0x8580 for a known name and 0x8583 for an unknown
  // one.
  Put16(&out, static_cast<uint16_t>(0x8000 | 0x0400 | (flags & 0x0100) | 0x0080 | rcode));
  Put16(&out, 1);
  Put16(&out, answers ? 1 : 0);
  Put16(&out, 0);
  Put16(&out, 0);
  // The question goes back byte for byte, in the letter case of the query. Whatever followed it,
  // such as an EDNS record, is left out, which fits the zero counts just written.
  out.append(packet.substr(kHeaderBytes, at - kHeaderBytes));
  if (answers) {
    // Gives 0xC00C, a compression pointer to offset 12, where the question's name starts.
    Put16(&out, 0xC000 | kHeaderBytes);  // the name of the question
    Put16(&out, kTypeA);
    Put16(&out, kClassIn);
    Put16(&out, static_cast<uint16_t>(kTtlSeconds >> 16));
    Put16(&out, static_cast<uint16_t>(kTtlSeconds & 0xFFFF));
    Put16(&out, sizeof address);
    out.append(reinterpret_cast<const char*>(&address), sizeof address);
  }
  return out;
}

UniqueFd BindUdp(const std::string& address, uint16_t port, std::string* err) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (!fd.valid() || ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 ||
      ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    *err = "udp " + address + ":" + std::to_string(port) + ": " + ErrnoText(errno);
    return UniqueFd();
  }
  return fd;
}

// thread_ is declared last, so the socket, the names and both atomics are ready before Serve uses
// them.
NameServer::NameServer(UniqueFd socket, NameAddresses names)
    : socket_(std::move(socket)), names_(std::move(names)), thread_([this] { Serve(); }) {}

NameServer::~NameServer() {
  stop_.store(true);
  thread_.join();
}

void NameServer::Serve() {
  while (!stop_.load()) {
    pollfd p{socket_.get(), POLLIN, 0};
    // The 50 ms limit lets an idle loop see stop_, so the destructor's join() is not held up until
    // another packet comes.
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[1500];
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = ::recvfrom(socket_.get(), buf, sizeof buf, 0,
                                 reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n <= 0) continue;
    const std::optional<std::string> answer =
        DnsAnswer(std::string_view(buf, static_cast<size_t>(n)), names_);
    if (!answer) continue;
    // Counted before it leaves: whoever has the answer must see it counted.
    answered_.fetch_add(1);
    if (::sendto(socket_.get(), answer->data(), answer->size(), 0,
                 reinterpret_cast<sockaddr*>(&from), from_len) < 0) {
      answered_.fetch_sub(1);
    }
  }
}

}  // namespace orvel::fakes
