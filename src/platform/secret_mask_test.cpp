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
