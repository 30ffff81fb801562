#include "platform/secret_mask.h"

#include <gtest/gtest.h>

#include <string>

namespace orvel {
namespace {

TEST(MaskTokenTest, MasksEachFormOfTheToken) {
  const std::string token = "a b/\"c";
  const struct {
    std::string text, masked;
  } cases[] = {
      {"raw a b/\"c end", "raw ****** end"},
      {"query token=a+b%2F%22c", "query token=******"},
      {"path /a%20b%2F%22c/", "path /******/"},
      {R"(quoted "x?token=a b/\"c")", R"(quoted "x?token=******")"},
      {"twice a b/\"c&a+b%2F%22c", "twice ******&******"},
      {"a b/ alone is no token", "a b/ alone is no token"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MaskToken(c.text, token), c.masked) << c.text;
  }
}

// A long token is masked wherever it occurs, since a peer may echo it inside
// a text of its own; a short one only where it stands as a whole value, so
// that the words around it stay readable.
TEST(MaskTokenTest, AShortTokenIsMaskedOnlyWhereItStandsAlone) {
  const struct {
    std::string token, text, masked;
  } cases[] = {
      {"t", "ws://127.0.0.1:8080/api/clients/report?token=t",
       "ws://127.0.0.1:8080/api/clients/report?token=******"},
      {"t", "Post \"http://h/api/clients/uploadBasicInfo?token=t\": refused",
       "Post \"http://h/api/clients/uploadBasicInfo?token=******\": refused"},
      {"t", "token=t&t=1 at test", "token=******&******=1 at test"},
      {"t", "token=tt", "token=tt"},
      {"481203", "after 1481203 ms: token=481203", "after 1481203 ms: token=******"},
      {"a/b", "token=a%2Fb:x/a/bc", "token=******:x/a/bc"},
      {"t", "\xc3\xa9t t\xc3\xa9 t.", "\xc3\xa9t t\xc3\xa9 ******."},
      {"Long-Token-1", "echoed xLong-Token-1y and path /Long-Token-1/",
       "echoed x******y and path /******/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MaskToken(c.text, c.token), c.masked) << c.token << " in " << c.text;
  }
}

TEST(MaskTokenTest, EmptyTokenLeavesTextAlone) {
  EXPECT_EQ(MaskToken("ws://h/api/clients/report?token=", ""), "ws://h/api/clients/report?token=");
}

TEST(MaskTokenTest, MaskIsNotMaskedAgain) {
  EXPECT_EQ(MaskToken("token=*&x", "*"), "token=******&x");
  EXPECT_EQ(MaskToken("token=%2A", "*"), "token=******");
}

TEST(MaskSecretsTest, HidesPasswordsOfUserInformation) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"连接: wss://bob:hunter2@10.0.0.5:8443/api/clients/report?token=t0k",
       "连接: wss://bob:******@10.0.0.5:8443/api/clients/report?token=******"},
      {"Post \"https://bob:p@ss:w@host/x\": refused",
       "Post \"https://bob:******@host/x\": refused"},
      {"ws://bob@host/a?b=c:d@e", "ws://bob@host/a?b=c:d@e"},
      {"a://x:1@h b://y:2@h", "a://x:******@h b://y:******@h"},
      {"no url at all: a:b@c", "no url at all: a:b@c"},
      {"ws://host:8080/path", "ws://host:8080/path"},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskSecrets(c.text, "t0k"), c.want) << c.text;
}

}  // namespace
}  // namespace orvel
