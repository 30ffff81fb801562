/*
 * Sends real resolver queries to a NameServer on a free loopback port and checks the raw reply
 * bytes. Ask makes one exchange on a new socket; Rcode and Count read header fields of its result,
 * so the test checks the reply's size before it calls them.
 */
#include "fakes/name_server.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <poll.h>
#include <resolv.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <string>

namespace orvel::fakes {
namespace {

// A query as glibc's resolver builds it, sent to `port` on 127.0.0.1; the
// answer, or "" when none came within a few seconds.
std::string Ask(uint16_t port, const std::string& name, int type) {
  unsigned char query[512];
  const int len = ::res_mkquery(ns_o_query, name.c_str(), ns_c_in, type, nullptr, 0, nullptr, query,
                                sizeof query);
  EXPECT_GT(len, 0);
  if (len <= 0) return "";
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::sendto(fd.get(), query, static_cast<size_t>(len), 0, reinterpret_cast<sockaddr*>(&to),
                     sizeof to),
            len);
  pollfd p{fd.get(), POLLIN, 0};
  // Ends the wait after five seconds, so a lost answer gives "" and not a test that hangs.
  if (::poll(&p, 1, 5000) != 1) return "";
  char answer[1500];
  const ssize_t n = ::recv(fd.get(), answer, sizeof answer, 0);
  EXPECT_GE(n, 12);
  // The id of the query comes back.
  EXPECT_EQ(std::string(answer, 2), std::string(reinterpret_cast<char*>(query), 2));
  return n > 0 ? std::string(answer, static_cast<size_t>(n)) : "";
}

// The response code is the low four bits of the fourth header byte.
int Rcode(const std::string& answer) { return answer[3] & 0x0F; }
// Reads a big-endian 16-bit field; the header holds the number of answer records at offset 6.
int Count(const std::string& answer, size_t at) {
  return (static_cast<uint8_t>(answer[at]) << 8) | static_cast<uint8_t>(answer[at + 1]);
}

TEST(NameServerTest, AnswersItsNamesAndDeniesTheRest) {
  std::string err;
  UniqueFd socket = BindUdp("127.0.0.1", 0, &err);
  ASSERT_TRUE(socket.valid()) << err;
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  // The port must be read before the socket is moved into the server.
  ASSERT_EQ(::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&bound), &len), 0);
  NameServer server(std::move(socket), {{"server.orvel.test", "10.217.0.2"}});
  const uint16_t port = ntohs(bound.sin_port);

  // Mixed case in the query checks that the lookup ignores case, as the table holds the name in
  // lower case.
  const std::string a = Ask(port, "Server.Orvel.Test", ns_t_a);
  ASSERT_GE(a.size(), 4u);
  EXPECT_EQ(Rcode(a), 0);
  EXPECT_EQ(Count(a, 6), 1);  // one answer: its address comes last
  EXPECT_EQ(a.substr(a.size() - 4), std::string("\x0a\xd9\x00\x02", 4));

  const std::string aaaa = Ask(port, "server.orvel.test", ns_t_aaaa);
  ASSERT_GE(aaaa.size(), 8u);
  EXPECT_EQ(Rcode(aaaa), 0);
  EXPECT_EQ(Count(aaaa, 6), 0);

  const std::string other = Ask(port, "router.orvel.test", ns_t_a);
  ASSERT_GE(other.size(), 8u);
  EXPECT_EQ(Rcode(other), 3);
  EXPECT_EQ(Count(other, 6), 0);
  EXPECT_EQ(server.answered(), 3);

  // Five bytes are fewer than the 12 of a DNS header.
  EXPECT_FALSE(DnsAnswer(std::string(5, '\0'), {}));
  EXPECT_FALSE(DnsAnswer(a, {})) << "an answer is no query";
}

}  // namespace
}  // namespace orvel::fakes
