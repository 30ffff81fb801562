#include "sim/fake_router.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/crypto.h"

namespace orvel::sim {
namespace {

// Signs in as the router's user; the session's cookie ("sess_key=ID"), or "".
std::string Login(httplib::Client& client) {
  const std::string body = R"({"username":"admin","passwd":")" + Md5Hex("tulip") + R"(","pass":")" +
                           Base64Encode("pfix_73tulip") + R"("})";
  const httplib::Result res = client.Post("/Action/login", body, "application/json");
  if (!res) return "";
  const std::string cookie = res->get_header_value("Set-Cookie");
  // Without a ';' find() gives npos and substr keeps the whole text, so a missing header comes
  // back as "".
  return cookie.substr(0, cookie.find(';'));
}

// One call with `cookie`; the answer's body.
std::string Call(httplib::Client& client, const std::string& cookie) {
  const httplib::Result res =
      client.Post("/Action/call", {{"Cookie", cookie}},
                  R"({"func_name":"homepage","action":"show"})", "application/json");
  // A failed request gives "", which equals neither kAnswered nor kLost and so cannot pass for a
  // lost session.
  return res ? res->body : "";
}

constexpr char kAnswered[] = R"({"Result":30000})";
constexpr char kLost[] = R"({"Result":10014})";

TEST(FakeRouterTest, ALoginBeyondTheSessionsHeldEndsTheOldestOnly) {
  struct Case {
    int sessions;
    // After logins a, b, c in turn: what a call with each answers.
    std::vector<std::string> after_two;    // a, b
    std::vector<std::string> after_three;  // a, b, c
  };
  // With room for 1, b's login ends a, and c's ends b. With room for 2, only c's login ends one,
  // the oldest. Three logins never fill 4096.
  const Case cases[] = {
      {1, {kLost, kAnswered}, {kLost, kLost, kAnswered}},
      {2, {kAnswered, kAnswered}, {kLost, kAnswered, kAnswered}},
      {4096, {kAnswered, kAnswered}, {kAnswered, kAnswered, kAnswered}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sessions);
    FakeRouter::Config config;
    config.sessions = c.sessions;
    FakeRouter router(config);
    ASSERT_TRUE(router.Start());
    httplib::Client client("127.0.0.1", router.port());
    const std::string a = Login(client);
    const std::string b = Login(client);
    ASSERT_FALSE(a.empty());
    ASSERT_NE(a, b);
    // A call that finds no session does not end the others'.
    EXPECT_EQ(Call(client, "sess_key=unknown"), kLost);
    // A braced list is evaluated from left to right, so the calls go out in login order.
    EXPECT_EQ((std::vector<std::string>{Call(client, a), Call(client, b)}), c.after_two);
    const std::string third = Login(client);
    EXPECT_EQ((std::vector<std::string>{Call(client, a), Call(client, b), Call(client, third)}),
              c.after_three);
  }
}

TEST(FakeRouterTest, ALostLoginOrANewPasswordEndsEverySession) {
  FakeRouter::Config config;
  config.sessions = 4;
  FakeRouter router(config);
  ASSERT_TRUE(router.Start());
  httplib::Client client("127.0.0.1", router.port());
  const std::string a = Login(client);
  const std::string b = Login(client);
  // The count is 1, yet both calls below must fail: the second shows that b's session is gone too.
  router.LoseLoginForCalls(1);
  EXPECT_EQ(Call(client, a), kLost);
  EXPECT_EQ(Call(client, b), kLost);
  const std::string c = Login(client);
  EXPECT_EQ(Call(client, c), kAnswered);
  router.SetPassword("changed");
  EXPECT_EQ(Call(client, c), kLost);
}

}  // namespace
}  // namespace orvel::sim
