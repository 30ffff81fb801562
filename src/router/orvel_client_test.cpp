#include "router/orvel_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "fakes/child_process.h"
#include "fakes/log_capture.h"
#include "router/router_messages.h"
#include "sim/fake_router.h"
#include "sim/test_certs.h"

namespace orvel {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

TEST(ProcessPasswordTest, DerivesBothLoginValues) {
  struct Case {
    std::string password, passwd, pass;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e", "cGZpeF83Mw=="},
      {"tulip", "0ae57c94574802400bb2b31a4ac950ed", "cGZpeF83M3R1bGlw"},
      {"p@ss wörd", "6874f2c432cc731b4240fa0e06adbee3", "cGZpeF83M3BAc3Mgd8O2cmQ="},
  };
  for (const Case& c : cases) {
    const auto [passwd, pass] = OrvelClient::processPassword(c.password);
    EXPECT_EQ(passwd, c.passwd) << c.password;
    EXPECT_EQ(pass, c.pass) << c.password;
  }
}

TEST(OrvelClientTest, EndpointsIgnoreTrailingSlashes) {
  for (const std::string url : {"http://r.example", "http://r.example/", "http://r.example///"}) {
    OrvelClient client({url, "admin", "x", std::chrono::seconds(1), false, ""});
    EXPECT_EQ(client.BaseURL(), "http://r.example");
    EXPECT_EQ(client.LoginURL(), "http://r.example/Action/login");
    EXPECT_EQ(client.ActionURL(), "http://r.example/Action/call");
    EXPECT_FALSE(client.IsLoggedIn());
  }
}

TEST(OrvelClientTest, BodiesHaveSortedKeysAndExactForm) {
  OrvelClient client({"http://r", "ad\"min", "", std::chrono::seconds(1), false, ""});
  EXPECT_EQ(client.LoginBody(),
            R"({"pass":"cGZpeF83Mw==","passwd":"d41d8cd98f00b204e9800998ecf8427e",)"
            R"("remember_password":"true","username":"ad\"min"})");
  EXPECT_EQ(OrvelClient::CallBody("hardwareinfo", "show", nullptr),
            R"({"action":"show","func_name":"hardwareinfo"})");
  const JsonObject empty;
  EXPECT_EQ(OrvelClient::CallBody("x", "show", &empty),
            R"({"action":"show","func_name":"x","param":{}})");
  JsonObject::Members m;
  m["TYPE"] = JsonValue::String("sysstat,ac_status");
  const JsonObject param(std::move(m));
  EXPECT_EQ(OrvelClient::CallBody("homepage", "show", &param),
            R"({"action":"show","func_name":"homepage","param":{"TYPE":"sysstat,ac_status"}})");
}

class OrvelClientRouterTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(router_.Start()); }

  std::unique_ptr<OrvelClient> Client(std::string password = "tulip",
                                      std::chrono::nanoseconds timeout = std::chrono::seconds(5)) {
    return NewOrvelClient({router_.BaseURL() + "/", "admin", password, timeout, false, ""});
  }

  std::vector<sim::RouterRequest> Calls() {
    std::vector<sim::RouterRequest> out;
    for (const sim::RouterRequest& r : router_.Requests()) {
      if (r.path == "/Action/call") out.push_back(r);
    }
    return out;
  }

  fakes::LogCapture log_;
  sim::FakeRouter router_;
};

TEST_F(OrvelClientRouterTest, LogsInOnFirstCallAndCarriesTheCookie) {
  router_.SetData("sysstat", R"({"cpu":[1,2]})");
  auto client = Client();
  const JsonObjectPtr first = client->CallAPI("sysstat", "show", nullptr);
  ASSERT_TRUE(first);
  EXPECT_TRUE(MemberObject(first.get(), "Data"));
  EXPECT_TRUE(client->IsLoggedIn());
  ASSERT_TRUE(client->CallAPI("sysstat", "show", nullptr));
  EXPECT_EQ(router_.logins(), 1);
  const auto calls = Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].cookie, "sess_key=s1");
  EXPECT_EQ(calls[1].cookie, "sess_key=s1");
  EXPECT_EQ(calls[0].body, R"({"action":"show","func_name":"sysstat"})");
  EXPECT_THAT(log_.Messages(), IsEmpty());
}

TEST_F(OrvelClientRouterTest, BodiesAreKeptPerCallAndNeverMixedUp) {
  // Parameters that differ only slightly must each go out as their own body.
  const auto param = [](std::string_view key, JsonValue value) {
    JsonObject::Members m;
    m[key] = std::move(value);
    return JsonObject(std::move(m));
  };
  const JsonObject type_a = param("TYPE", JsonValue::String("a"));
  const JsonObject type_b = param("TYPE", JsonValue::String("b"));
  const JsonObject kind_a = param("KIND", JsonValue::String("a"));
  const JsonObject zero = param("n", JsonValue::Number(0));
  const JsonObject minus_zero = param("n", JsonValue::Number(-0.0));
  const JsonObject empty;
  struct Case {
    std::string_view func_name, action;
    const JsonObject* param;
    std::string body;
  } cases[] = {
      {"sysstat", "show", &type_a,
       R"({"action":"show","func_name":"sysstat","param":{"TYPE":"a"}})"},
      {"sysstat", "show", &type_b,
       R"({"action":"show","func_name":"sysstat","param":{"TYPE":"b"}})"},
      {"sysstat", "show", &kind_a,
       R"({"action":"show","func_name":"sysstat","param":{"KIND":"a"}})"},
      {"sysstat", "get", &type_a, R"({"action":"get","func_name":"sysstat","param":{"TYPE":"a"}})"},
      {"homepage", "show", &type_a,
       R"({"action":"show","func_name":"homepage","param":{"TYPE":"a"}})"},
      {"sysstat", "show", nullptr, R"({"action":"show","func_name":"sysstat"})"},
      {"sysstat", "show", &empty, R"({"action":"show","func_name":"sysstat","param":{}})"},
      {"sysstat", "show", &zero, R"({"action":"show","func_name":"sysstat","param":{"n":0}})"},
      {"sysstat", "show", &minus_zero,
       R"({"action":"show","func_name":"sysstat","param":{"n":-0}})"},
  };
  auto client = Client();
  // Twice over, in order: the second round is served from kept bodies.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) client->CallAPI(c.func_name, c.action, c.param);
  }
  const auto calls = Calls();
  ASSERT_EQ(calls.size(), 2 * std::size(cases));
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].body, cases[i % std::size(cases)].body) << i;
  }
  EXPECT_EQ(client->CachedCallBodies(), std::size(cases));

  // However many distinct calls come, only a bounded number is kept.
  for (int i = 0; i < 40; ++i) {
    const JsonObject p = param("TYPE", JsonValue::String(std::to_string(i)));
    client->CallAPI("many", "show", &p);
  }
  EXPECT_LE(client->CachedCallBodies(), 16u);
  EXPECT_EQ(Calls().back().body, R"({"action":"show","func_name":"many","param":{"TYPE":"39"}})");
}

TEST_F(OrvelClientRouterTest, LoginOutcomesByAnswer) {
  // Only a well-formed answer with a code that says no is a refusal: it is
  // said once and holds back the next call's login. Any other failure (a
  // router still starting, say) leaves the next call free to try at once.
  struct Case {
    const char* name;
    sim::RouterReply reply;
    bool ok;
    bool refused;
  } cases[] = {
      {"accepted", {200, R"({"Result":10000})", {}, {}}, true, false},
      {"truncated code", {200, R"({"Result":10000.9})", {}, {}}, true, false},
      {"content after the object", {200, R"({"Result":10000} trailing {)", {}, {}}, true, false},
      {"code as string", {200, R"({"Result":"10000"})", {}, {}}, false, false},
      {"code missing", {200, R"({"Data":{}})", {}, {}}, false, false},
      {"other code", {200, R"({"Result":10001})", {}, {}}, false, true},
      {"call code on the login", {200, R"({"Result":30000})", {}, {}}, false, true},
      {"huge code", {200, R"({"Result":1e300})", {}, {}}, false, true},
      {"top-level null", {200, "null", {}, {}}, false, false},
      {"html page on the login URL", {200, "<html>welcome</html>", {}, {}}, false, false},
      {"unauthorized", {401, R"({"Result":10000})", {}, {}}, false, false},
      {"unauthorized saying no", {401, R"({"Result":10001})", {}, {}}, false, false},
      {"server error", {500, R"({"Result":10000})", {}, {}}, false, false},
  };
  const auto logins = [&] {
    size_t n = 0;
    for (const sim::RouterRequest& r : router_.Requests()) n += r.path == "/Action/login";
    return n;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    router_.SetOverride(
        [&](const sim::RouterRequest&) { return std::optional<sim::RouterReply>(c.reply); });
    log_.Clear();
    auto client = Client();
    bool refused = !c.refused;
    EXPECT_EQ(client->Login(&refused), c.ok);
    EXPECT_EQ(refused, c.refused);
    EXPECT_EQ(client->IsLoggedIn(), c.ok);
    if (c.refused) {
      EXPECT_THAT(log_.Messages(), ElementsAre(kLoginFailed.Format()));
    } else {
      EXPECT_THAT(log_.Messages(), IsEmpty());
    }
    const size_t before = logins();
    client->CallAPI("sysstat", "show", nullptr);
    EXPECT_EQ(logins() - before, !c.ok && !c.refused ? 1u : 0u);
    EXPECT_EQ(log_.Messages().size(), c.refused ? 1u : 0u);
  }
}

TEST_F(OrvelClientRouterTest, RedirectedLoginJudgedByTheLandingAddress) {
  const auto redirect_to = [](std::string location) {
    return sim::RouterReply{302, "", {{"Location", std::move(location)}}, {}};
  };
  router_.AddRoute("GET", "/index.html", [](const sim::RouterRequest&) {
    return sim::RouterReply{200, "<html>home</html>", {}, {}};
  });
  router_.AddRoute("GET", "/LoGiN.html", [](const sim::RouterRequest&) {
    return sim::RouterReply{200, "<html>sign in</html>", {}, {}};
  });
  for (const auto& [target, ok] : {std::pair<std::string, bool>{"/index.html", true},
                                   {"/LoGiN.html", false},
                                   {"/index.html?next=Login", false}}) {
    router_.SetOverride([&](const sim::RouterRequest& r) -> std::optional<sim::RouterReply> {
      if (r.path == "/Action/login") return redirect_to(target);
      return std::nullopt;
    });
    auto client = Client();
    EXPECT_EQ(client->Login(), ok) << target;
    EXPECT_EQ(router_.Requests().back().path, target.substr(0, target.find('?')));
  }
}

TEST_F(OrvelClientRouterTest, WrongPasswordIsSaidOnceAndHoldsCallsBack) {
  auto client = Client("wrong");
  EXPECT_FALSE(client->Login());
  // The calls that follow at once send nothing at all.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(client->CallAPI("sysstat", "show", nullptr));
  EXPECT_THAT(Calls(), IsEmpty());
  EXPECT_EQ(router_.logins(), 1);
  EXPECT_THAT(log_.Messages(), ElementsAre(kLoginFailed.Format()));
}

TEST_F(OrvelClientRouterTest, PasswordChangesHoldLoginsBackByTheClock) {
  // The clock is the test's: minutes pass without waiting.
  SteadyTime now = SteadyClock::now();
  const SteadyTime start = now;
  OrvelClient client({router_.BaseURL(), "admin", "tulip", std::chrono::seconds(5), false, ""},
                     [&now] { return now; });
  router_.SetData("sysstat", R"({"cpu":[1]})");
  // At `at` seconds the router's password is `password` (its sessions end
  // when it changes), and one call is made.
  struct Step {
    int at;
    const char* password;
    bool login_sent;
    bool answered;
    bool said;  // the failed-login line is written
  } steps[] = {
      {0, "tulip", true, true, false},
      {10, "new", true, false, true},  // 10014, and the new login is refused
      {11, "new", false, false, false},
      {69, "new", false, false, false},
      {70, "new", true, false, false},  // 60 s on; refused again: 120 s
      {189, "new", false, false, false},
      {190, "new", true, false, false},  // 240 s
      {430, "new", true, false, false},  // 480 s
      {910, "new", true, false, false},  // 900 s, the ceiling
      {1809, "tulip", false, false, false},
      {1810, "tulip", true, true, false},
      {1811, "tulip", false, true, false},
      {1812, "newer", true, false, true},  // a new streak, said again
      {1871, "newer", false, false, false},
      {1872, "newer", true, false, false},
  };
  std::string password = "tulip";
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at);
    now = start + std::chrono::seconds(step.at);
    if (step.password != password) {
      password = step.password;
      router_.SetPassword(password);
    }
    const int logins = router_.logins();
    const size_t requests = router_.Requests().size();
    log_.Clear();
    EXPECT_EQ(client.CallAPI("sysstat", "show", nullptr) != nullptr, step.answered);
    EXPECT_EQ(router_.logins() - logins, step.login_sent ? 1 : 0);
    // Held back, a call sends no request at all.
    if (!step.login_sent && !step.answered) {
      EXPECT_EQ(router_.Requests().size(), requests);
    }
    if (step.said) {
      EXPECT_THAT(log_.Messages(), ElementsAre(kLoginFailed.Format()));
    } else {
      EXPECT_THAT(log_.Messages(), IsEmpty());
    }
  }
}

TEST_F(OrvelClientRouterTest, StartUpLoginIsSentWhateverTheWait) {
  SteadyTime now = SteadyClock::now();
  OrvelClient client({router_.BaseURL(), "admin", "wrong", std::chrono::seconds(5), false, ""},
                     [&now] { return now; });
  bool refused = false;
  EXPECT_FALSE(client.Login(&refused));
  EXPECT_TRUE(refused);
  EXPECT_FALSE(client.CallAPI("sysstat", "show", nullptr));
  EXPECT_EQ(router_.logins(), 1);
  // An explicit login goes out; its refusal lengthens the wait, unsaid.
  log_.Clear();
  EXPECT_FALSE(client.Login(&refused));
  EXPECT_EQ(router_.logins(), 2);
  now += std::chrono::seconds(60);
  EXPECT_FALSE(client.CallAPI("sysstat", "show", nullptr));
  EXPECT_EQ(router_.logins(), 2);
  now += std::chrono::seconds(60);
  EXPECT_FALSE(client.CallAPI("sysstat", "show", nullptr));
  EXPECT_EQ(router_.logins(), 3);
  EXPECT_THAT(log_.Messages(), IsEmpty());
}

TEST_F(OrvelClientRouterTest, LostLoginDuringTheWaitSendsNoLogin) {
  SteadyTime now = SteadyClock::now();
  OrvelClient client({router_.BaseURL(), "admin", "tulip", std::chrono::seconds(5), false, ""},
                     [&now] { return now; });
  ASSERT_TRUE(client.Login());
  // A refused login keeps the session it does not replace.
  router_.SetOverride([&](const sim::RouterRequest& r) -> std::optional<sim::RouterReply> {
    if (r.path == "/Action/login") return sim::RouterReply{200, R"({"Result":10001})", {}, {}};
    return std::nullopt;
  });
  EXPECT_FALSE(client.Login());
  EXPECT_TRUE(client.IsLoggedIn());
  router_.SetOverride(nullptr);
  router_.LoseLoginForCalls(1);
  router_.ClearRequests();
  EXPECT_FALSE(client.CallAPI("sysstat", "show", nullptr));
  EXPECT_FALSE(client.IsLoggedIn());
  const auto requests = router_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/Action/call");
  now += LoginBackoff::kFirstWait;
  EXPECT_TRUE(client.CallAPI("sysstat", "show", nullptr));
}

TEST_F(OrvelClientRouterTest, RefusedConnectionIsLogged) {
  const std::string url = router_.BaseURL();
  router_.Stop();
  auto client = NewOrvelClient({url, "admin", "tulip", std::chrono::seconds(2), false, ""});
  EXPECT_FALSE(client->Login());
  EXPECT_FALSE(client->CallAPI("sysstat", "show", nullptr));
  const auto lines = log_.Messages();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0],
              StartsWith(kLoginRequestError.Format({"Post \"" + url + "/Action/login\": "})));
  EXPECT_THAT(lines[0], HasSubstr("onnect"));
}

TEST(OrvelClientLogTest, RequestErrorHidesAPasswordInTheAddress) {
  fakes::LogCapture log;
  const int port = fakes::ChildProcess::UnusedLoopbackPort();
  auto client = NewOrvelClient({"http://admin:hunter2@127.0.0.1:" + std::to_string(port), "admin",
                                "tulip", std::chrono::seconds(2), false, ""});
  EXPECT_FALSE(client->Login());
  const auto lines = log.Messages();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("http://admin:******@127.0.0.1:"));
  EXPECT_THAT(lines[0], ::testing::Not(HasSubstr("hunter2")));
}

TEST_F(OrvelClientRouterTest, LostLoginReloginsWithFreshCookiesAndRepeats) {
  router_.SetData("homepage", R"({"sysstat":{"uptime":5}})");
  auto client = Client();
  ASSERT_TRUE(client->Login());
  // The answer that reports the lost login also leaves a stray cookie behind,
  // which must not survive into the repeat.
  bool first = true;
  router_.SetOverride([&](const sim::RouterRequest& r) -> std::optional<sim::RouterReply> {
    if (r.path != "/Action/call" || !first) return std::nullopt;
    first = false;
    return sim::RouterReply{200, R"({"Result":10014})", {{"Set-Cookie", "stray=1; Path=/"}}, {}};
  });
  const JsonObjectPtr answer = client->CallAPI("homepage", "show", nullptr);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(MemberObject(MemberObject(answer.get(), "Data"), "sysstat"));
  EXPECT_EQ(router_.logins(), 2);
  const auto calls = Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].cookie, "sess_key=s2");
}

TEST_F(OrvelClientRouterTest, LostLoginWithFailedReloginReturnsNone) {
  auto client = Client();
  ASSERT_TRUE(client->Login());
  router_.LoseLoginForCalls(1);
  // A failure that is no refusal, so that nothing holds the next login back.
  router_.SetOverride([&](const sim::RouterRequest& r) -> std::optional<sim::RouterReply> {
    if (r.path == "/Action/login") return sim::RouterReply{500, R"({"Result":10000})", {}, {}};
    return std::nullopt;
  });
  EXPECT_FALSE(client->CallAPI("sysstat", "show", nullptr));
  EXPECT_FALSE(client->IsLoggedIn());
  EXPECT_EQ(Calls().size(), 1u);
  // The next call logs in before calling.
  router_.SetOverride(nullptr);
  EXPECT_TRUE(client->CallAPI("sysstat", "show", nullptr));
  const auto requests = router_.Requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[requests.size() - 2].path, "/Action/login");
}

TEST_F(OrvelClientRouterTest, EndlessLostLoginIsBounded) {
  auto client = Client();
  router_.LoseLoginForCalls(-1);
  EXPECT_FALSE(client->CallAPI("sysstat", "show", nullptr));
  EXPECT_EQ(router_.logins(), 1 + kMaxReloginsPerCall);
  EXPECT_EQ(router_.calls(), 1 + kMaxReloginsPerCall);
  EXPECT_FALSE(client->IsLoggedIn());
}

TEST_F(OrvelClientRouterTest, CallAnswersThatGiveNone) {
  struct Case {
    const char* name;
    sim::RouterReply reply;
    bool ok;
  } cases[] = {
      {"success without Data", {200, R"({"Result":30000})", {}, {}}, true},
      {"content after the object", {200, R"({"Result":30000,"Data":{}}{"x":1})", {}, {}}, true},
      {"top-level null", {200, "null", {}, {}}, false},
      {"not JSON", {200, "<html></html>", {}, {}}, false},
      {"array", {200, "[1]", {}, {}}, false},
      {"code as string", {200, R"({"Result":"30000"})", {}, {}}, false},
      {"other code", {200, R"({"Result":40000})", {}, {}}, false},
      {"huge code", {200, R"({"Result":1e300})", {}, {}}, false},
      {"server error", {500, R"({"Result":30000})", {}, {}}, false},
  };
  auto client = Client();
  ASSERT_TRUE(client->Login());
  for (const Case& c : cases) {
    router_.SetOverride([&](const sim::RouterRequest& r) -> std::optional<sim::RouterReply> {
      if (r.path == "/Action/call") return c.reply;
      return std::nullopt;
    });
    EXPECT_EQ(client->CallAPI("x", "show", nullptr) != nullptr, c.ok) << c.name;
    EXPECT_TRUE(client->IsLoggedIn()) << c.name;
  }
  EXPECT_EQ(router_.logins(), 1);
}

TEST_F(OrvelClientRouterTest, TimeLimitBoundsTheExchange) {
  auto client = Client("tulip", std::chrono::milliseconds(300));
  ASSERT_TRUE(client->Login());
  router_.SetDelay(std::chrono::seconds(3));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client->CallAPI("sysstat", "show", nullptr));
  EXPECT_FALSE(client->Login());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  EXPECT_THAT(log_.MessagesStartingWith(kLoginRequestError.Prefix()), ::testing::SizeIs(1));
}

TEST_F(OrvelClientRouterTest, NineRedirectsAreFollowedATenthFails) {
  // /hop/N redirects to /hop/N-1; /hop/0 accepts the login that reaches it.
  for (int i = 1; i <= 12; ++i) {
    router_.AddRoute("POST", "/hop/" + std::to_string(i), [i](const sim::RouterRequest&) {
      return sim::RouterReply{307, "", {{"Location", "/hop/" + std::to_string(i - 1)}}, {}};
    });
  }
  router_.AddRoute("POST", "/hop/0", [](const sim::RouterRequest& r) {
    return sim::RouterReply{
        200, r.body.empty() ? R"({"Result":0})" : R"({"Result":10000})", {}, {}};
  });
  struct Case {
    int hops;
    bool ok;
  } cases[] = {{9, true}, {10, false}};
  // The login answer enters the chain, so the exchange makes hops + 1 requests.
  for (const Case& c : cases) {
    router_.SetOverride([&](const sim::RouterRequest& r) -> std::optional<sim::RouterReply> {
      if (r.path == "/Action/login") {
        return sim::RouterReply{307, "", {{"Location", "/hop/" + std::to_string(c.hops - 1)}}, {}};
      }
      return std::nullopt;
    });
    router_.ClearRequests();
    auto client = Client();
    EXPECT_EQ(client->Login(), c.ok) << c.hops;
    EXPECT_EQ(router_.Requests().size(), 10u) << c.hops;
  }
}

TEST(OrvelClientTlsTest, SelfSignedRouterNeedsInsecure) {
  std::string err;
  const auto cert = sim::TestCert::Create(&err);
  ASSERT_TRUE(cert) << err;
  sim::FakeRouter router(
      sim::FakeRouter::Config{"admin", "tulip", cert->CertPem(), cert->KeyPem()});
  ASSERT_TRUE(router.Start());
  ASSERT_EQ(router.BaseURL().substr(0, 8), "https://");
  fakes::LogCapture log;
  for (const bool insecure : {false, true}) {
    auto client =
        NewOrvelClient({router.BaseURL(), "admin", "tulip", std::chrono::seconds(5), insecure, ""});
    EXPECT_EQ(client->Login(), insecure);
    EXPECT_EQ(client->CallAPI("sysstat", "show", nullptr) != nullptr, insecure);
  }
  const auto errors = log.MessagesStartingWith(kLoginRequestError.Prefix());
  ASSERT_EQ(errors.size(), 2u);  // the refused login and the call's login
  EXPECT_THAT(errors[0], HasSubstr("certificate"));
  EXPECT_EQ(router.logins(), 1);
}

// The admin reads what to pin from the refusal; the pin then replaces
// -insecure for the router.
TEST(OrvelClientTlsTest, APinnedRouterNeedsNoInsecureAndARefusalLogsItsPin) {
  sim::TestCertNames names;
  names.dns = {"router.lan"};
  names.ips = {};
  std::string err;
  const auto cert = sim::TestCert::Create(names, &err);
  const auto other = sim::TestCert::Create(&err);
  ASSERT_TRUE(cert && other) << err;
  sim::FakeRouter router(
      sim::FakeRouter::Config{"admin", "tulip", cert->CertPem(), cert->KeyPem()});
  ASSERT_TRUE(router.Start());
  const std::string pin = cert->Pin();
  const std::string line_start =
      kLoginRequestError.Format({"Post \"" + router.BaseURL() + "/Action/login\": "});
  const struct {
    std::string pins;
    std::string error;  // after line_start; empty: the login succeeds
  } cases[] = {
      {pin, ""},
      {"", "SSL certificate problem: self-signed certificate (the certificate's pin: " + pin + ")"},
      {other->Pin(),
       "SSL: public key does not match pinned public key (the certificate's pin: " + pin + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pins);
    fakes::LogCapture log;
    auto client = NewOrvelClient(
        {router.BaseURL(), "admin", "tulip", std::chrono::seconds(5), false, c.pins});
    EXPECT_EQ(client->Login(), c.error.empty());
    if (c.error.empty()) {
      EXPECT_NE(client->CallAPI("sysstat", "show", nullptr), nullptr);
      EXPECT_THAT(log.Messages(), ::testing::IsEmpty());
    } else {
      EXPECT_THAT(log.Messages(), ::testing::ElementsAre(line_start + c.error));
    }
  }
  EXPECT_EQ(router.logins(), 1);
}

}  // namespace
}  // namespace orvel
