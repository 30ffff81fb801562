/*
 * Runs whole exchanges against fake peers and checks both sides: what the caller gets back and
 * which requests the server recorded. A test scripts the server's reply, posts through a client
 * built from the settings under test, then compares status, body and error with the recorded
 * requests. The scripted reply and the request log outlive a single exchange, so loops set the one
 * and clear the other before each round. Environment variables have to be in place before the
 * client is built. Timing checks leave a wide gap between the limit under test and the time that
 * would show it was ignored.
 */
#include "net/http_client.h"

#include <fcntl.h>
#include <sys/resource.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fakes/refusing_port.h"
#include "fakes/scoped_env.h"
#include "fakes/silent_peer.h"
#include "fakes/upload_server.h"
#include "net/tls.h"
#include "platform/descriptor.h"
#include "sim/test_certs.h"

namespace orvel {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::SizeIs;

using namespace std::chrono_literals;

constexpr char kBody[] = R"({"k":"v"})";

// Builds a client for this one exchange, so no cookie or connection carries over. A test about a
// second exchange on the same handle has to keep its own HttpClient.
bool PostTo(const std::string& url, const HttpClientSettings& settings, HttpResponse* response,
            std::string* err) {
  HttpClient client(settings);
  return client.Post(url, kBody, "application/json", response, err);
}

// googletest makes a new fixture for each test, so a scripted reply and the request log last for
// one test only.
class HttpClientTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running against a server that is not listening.
  void SetUp() override { ASSERT_TRUE(server_.Start()); }

  // For exchanges expected to succeed: the error text goes into the test's failure, and the result
  // is still returned so that the caller can stop. Tests that expect an error call PostTo, which
  // hands the text out.
  bool Post(const HttpClientSettings& settings, HttpResponse* response) {
    std::string err;
    const bool ok = PostTo(server_.BaseURL() + "/up", settings, response, &err);
    if (!ok) ADD_FAILURE() << err;
    return ok;
  }

  fakes::FakeUploadServer server_;
};

TEST_F(HttpClientTest, SkipBodyStopsAtTheStatusLine) {
  fakes::UploadReply reply;
  reply.status = 500;
  reply.body = "held back";
  reply.body_delay = fakes::FakeUploadServer::kMaxDelay;
  server_.SetReply(reply);
  HttpClientSettings settings;
  settings.skip_body = true;
  // Long enough to tell the two outcomes apart: a client that waited for the body until this limit
  // would take 30 s and miss the 15 s bound at the end.
  settings.timeout = 30s;
  const auto start = std::chrono::steady_clock::now();
  HttpResponse response;
  ASSERT_TRUE(Post(settings, &response));
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.status_text, "500 Internal Server Error");
  EXPECT_EQ(response.body, "");
  // Not cut short by the time limit: it was never reached.
  EXPECT_FALSE(response.body_incomplete);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
}

TEST_F(HttpClientTest, BodyReadUnlessSkipped) {
  fakes::UploadReply reply;
  reply.body = "answer";
  server_.SetReply(reply);
  HttpResponse response;
  ASSERT_TRUE(Post(HttpClientSettings{}, &response));
  EXPECT_EQ(response.status_text, "200 OK");
  EXPECT_EQ(response.body, "answer");
  EXPECT_FALSE(response.body_incomplete);

  // A body that does not come in time is reported as cut short.
  reply.body_delay = fakes::FakeUploadServer::kMaxDelay;
  server_.SetReply(reply);
  HttpClientSettings settings;
  settings.timeout = 300ms;
  // Still true, because the final header came in time and only the body did not. The caller learns
  // of the cut from body_incomplete, not from the result.
  ASSERT_TRUE(Post(settings, &response));
  EXPECT_EQ(response.status, 200);
  EXPECT_TRUE(response.body_incomplete);
}

TEST_F(HttpClientTest, RedirectStatusDecidesWhatIsRepeated) {
  // kFinal: the 3xx itself is the answer. kGet: followed without the body. kRepeatPost: followed
  // with method, body and content type kept.
  enum Outcome { kFinal, kGet, kRepeatPost };
  const struct {
    int status;
    Outcome outcome;
  } cases[] = {
      {301, kGet},
      {302, kGet},
      {303, kGet},
      {307, kRepeatPost},
      {308, kRepeatPost},
      // A Location on any other 3xx is not followed.
      {300, kFinal},
      {305, kFinal},
      {399, kFinal},
  };
  for (const auto& c : cases) {
    // Skipping the body must not end the exchange at the redirect's own status line, only at that
    // of the final answer; hence each status is tried both ways.
    for (const bool skip_body : {false, true}) {
      SCOPED_TRACE(std::to_string(c.status) + (skip_body ? " body skipped" : " body read"));
      fakes::UploadReply reply;
      // A final status is sent as a plain reply that still has a Location, so a client that
      // wrongly followed it would show up as a second request.
      if (c.outcome == kFinal) {
        reply.status = c.status;
        reply.headers = {{"Location", "/elsewhere"}};
      } else {
        reply.redirect_status = c.status;
      }
      server_.SetReply(reply);
      // All rounds share one server; without this the counts below would include the requests of
      // earlier rounds.
      server_.ClearRequests();
      HttpClientSettings settings;
      settings.skip_body = skip_body;
      HttpResponse response;
      ASSERT_TRUE(Post(settings, &response));
      EXPECT_FALSE(response.body_incomplete);
      const std::vector<fakes::UploadRequest> requests = server_.Requests();
      ASSERT_FALSE(requests.empty());
      EXPECT_EQ(requests[0].method, "POST");
      EXPECT_EQ(requests[0].body, kBody);
      if (c.outcome == kFinal) {
        EXPECT_EQ(response.status, c.status);
        EXPECT_THAT(requests, SizeIs(1));
        continue;
      }
      EXPECT_EQ(response.status, 200);
      EXPECT_THAT(response.effective_url, EndsWith("/redirected"));
      // Fatal, because the lines below index the second request.
      ASSERT_THAT(requests, SizeIs(2));
      EXPECT_EQ(requests[1].path, "/redirected");
      if (c.outcome == kRepeatPost) {
        EXPECT_EQ(requests[1].method, "POST");
        EXPECT_EQ(requests[1].body, kBody);
        EXPECT_EQ(requests[1].Header("Content-Type"), "application/json");
      } else {
        EXPECT_EQ(requests[1].method, "GET");
        EXPECT_EQ(requests[1].body, "");
        // A GET without a body must not announce one, not even of length 0, which a leftover from
        // the POST would do.
        EXPECT_FALSE(requests[1].HasHeader("Content-Length"));
      }
    }
  }
}

TEST_F(HttpClientTest, RedirectsBeyondTheLimitFail) {
  // Each limit is tried with exactly as many hops as it allows and with one more, which pins down
  // an off-by-one error on either side.
  const struct {
    long max_redirects;
    int hops;
    bool ok;
  } cases[] = {{1, 1, true},   {1, 2, false},  {9, 9, true},
               {9, 10, false}, {10, 10, true}, {10, 11, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.hops) + " hops, " + std::to_string(c.max_redirects) + " allowed");
    fakes::UploadReply reply;
    reply.redirect_status = 307;
    reply.redirect_hops = c.hops;
    server_.SetReply(reply);
    server_.ClearRequests();
    HttpClientSettings settings;
    settings.max_redirects = c.max_redirects;
    HttpResponse response;
    std::string err;
    const bool ok = PostTo(server_.BaseURL() + "/up", settings, &response, &err);
    EXPECT_EQ(ok, c.ok) << err;
    // With 9 allowed and 10 hops the client sends the first request and follows 9 redirects, 10
    // requests in all. The tenth is answered by yet another redirect, and there the exchange
    // fails.
    const std::vector<fakes::UploadRequest> requests = server_.Requests();
    // The first request and every redirect followed; never one more.
    ASSERT_THAT(requests, SizeIs(c.max_redirects + 1));
    if (c.ok) {
      EXPECT_EQ(requests.back().path, "/redirected");
      EXPECT_EQ(requests.back().body, kBody);
    } else {
      // The chain was cut before its end, so the last request went to an intermediate hop.
      EXPECT_NE(requests.back().path, "/redirected");
      EXPECT_FALSE(err.empty());
      // The request that failed is named for the caller's message.
      EXPECT_THAT(response.effective_url, EndsWith(requests.back().path));
    }
  }
}

TEST_F(HttpClientTest, TimeLimitBoundsTheWholeExchange) {
  const struct {
    const char* name;
    std::chrono::milliseconds delay;  // before each answer
    int hops;                         // redirects before the answer
  } cases[] = {
      {"answer never comes", fakes::FakeUploadServer::kMaxDelay, 0},
      // Each hop within the limit, their sum beyond it.
      {"slow redirects", 150ms, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::UploadReply reply;
    reply.delay = c.delay;
    if (c.hops > 0) {
      reply.redirect_status = 307;
      reply.redirect_hops = c.hops;
    }
    server_.SetReply(reply);
    HttpClientSettings settings;
    // In the second case answers are due at 150, 300, 450 and 600 ms, so the limit falls while the
    // client waits for the fourth of seven. A limit counted anew for each hop would not be
    // reached.
    settings.timeout = 500ms;
    const auto start = std::chrono::steady_clock::now();
    HttpResponse response;
    std::string err;
    EXPECT_FALSE(PostTo(server_.BaseURL() + "/up", settings, &response, &err));
    EXPECT_THAT(err, HasSubstr("timed out"));
    // Generous towards a slow machine, since the point is that the exchange ends and not how
    // precisely.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  }
}

// The connect phase, TLS handshake included, has its own bound within the
// exchange's: a peer that does not answer the SYN, or takes the connection
// and never speaks TLS, ends it long before the exchange's limit.
TEST(HttpClientConnectTest, ConnectPhaseEndsAtItsOwnBound) {
  using Mode = fakes::SilentPeer::Mode;
  for (const Mode mode : {Mode::kSynUnanswered, Mode::kAccepting}) {
    SCOPED_TRACE(mode == Mode::kSynUnanswered ? "SYN unanswered" : "TLS never answered");
    const fakes::SilentPeer peer(mode);
    ASSERT_GT(peer.port(), 0);
    HttpClientSettings settings;
    settings.insecure = true;
    // Far above the connect bound: ending within 10 s can then only be the work of the 300 ms, not
    // of the limit for the whole exchange.
    settings.timeout = 60s;
    settings.connect_timeout = 300ms;
    const auto start = std::chrono::steady_clock::now();
    HttpResponse response;
    std::string err;
    EXPECT_FALSE(PostTo("https://127.0.0.1:" + std::to_string(peer.port()) + "/up", settings,
                        &response, &err));
    EXPECT_THAT(err, ::testing::ContainsRegex("[Tt]imeout")) << err;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  }
}

// Holds every descriptor the process may open, under a soft limit lowered
// for the purpose; gives both back when it ends.
class DescriptorsUsedUp {
 public:
  // Each step that fails returns early and leaves used_up_ false, so the owner has to check
  // used_up() before relying on the shortage.
  DescriptorsUsedUp() {
    if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
    int highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      highest = std::max(highest, std::atoi(entry.path().filename().c_str()));
    }
    rlimit lowered = saved_;
    // The limit is one above the highest number that may be opened. With 11 as the highest in use
    // it becomes 19, leaving 12 to 18 and any gaps below to fill. Staying close to what is in use
    // keeps the number of opens small.
    lowered.rlim_cur = static_cast<rlim_t>(highest) + 8;
    // The soft limit may only go down: if it already lies closer than 8 above the highest
    // descriptor, this gives up instead of raising it.
    if (lowered.rlim_cur > saved_.rlim_cur || ::setrlimit(RLIMIT_NOFILE, &lowered) != 0) return;
    lowered_ = true;
    for (rlim_t i = 0; i < lowered.rlim_cur; ++i) {
      UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      if (!fd.valid()) {
        // Only EMFILE means the process has reached its own limit; another error, such as a full
        // system-wide table, would not set up the case the test is about.
        used_up_ = errno == EMFILE;
        break;
      }
      held_.push_back(std::move(fd));
    }
  }
  ~DescriptorsUsedUp() {
    held_.clear();
    // Only when it was lowered: after a failed getrlimit saved_ is still all zeros, and setting
    // that would leave the process unable to open anything.
    if (lowered_) ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  bool used_up() const { return used_up_; }

 private:
  rlimit saved_{};
  bool lowered_ = false;
  bool used_up_ = false;
  std::vector<UniqueFd> held_;
};

// curl says "Couldn't connect to server" when it gets no socket: the
// failure names the real cause.
TEST_F(HttpClientTest, AProcessOutOfDescriptorsIsNamedAsSuch) {
  HttpClientSettings settings;
  // Otherwise the second exchange could run over the connection kept from the first and would need
  // no new socket.
  settings.reuse_connections = false;
  HttpClient client(settings);
  HttpResponse response;
  std::string err;
  // The handle's first exchange makes what it keeps; the next needs a socket.
  ASSERT_TRUE(client.Post(server_.BaseURL() + "/up", kBody, "application/json", &response, &err))
      << err;
  {
    // Lives just as long as the failing exchange: the checks that follow and the last exchange run
    // with the descriptors given back.
    const DescriptorsUsedUp full;
    ASSERT_TRUE(full.used_up());
    EXPECT_FALSE(
        client.Post(server_.BaseURL() + "/up", kBody, "application/json", &response, &err));
  }
  EXPECT_THAT(err, HasSubstr("cannot open a socket: too many open files (the process holds as "
                             "many descriptors as its limit allows"))
      << err;
  EXPECT_EQ(response.failure.kind, PeerFailureKind::kUnreachable);
  // And the next exchange, with descriptors to spare, goes as before.
  EXPECT_TRUE(client.Post(server_.BaseURL() + "/up", kBody, "application/json", &response, &err))
      << err;
}

// Certificates as modern clients judge them, from a private CA: a name only
// in the subject's common name is refused unless a pin or -insecure says not
// to check names, and a refusal for the certificate's dates is told apart.
TEST(HttpClientCertificateTest, NamesAndDatesAreChecked) {
  std::string err;
  const sim::TestCertNames ca_names = sim::OnlyCommonName("orvel test CA");
  const auto ca = sim::TestCert::Create(ca_names, &err);
  ASSERT_TRUE(ca) << err;
  const sim::TestCertNames only_common_name = sim::OnlyCommonName("127.0.0.1");
  sim::TestCertNames expired;
  // Offsets from the present: both ends are negative, so the period of validity is over. Below,
  // both are positive, so it has not begun.
  expired.not_before = -7200;
  expired.not_after = -60;
  sim::TestCertNames not_yet_valid;
  not_yet_valid.not_before = 3600;
  not_yet_valid.not_after = 7200;
  enum class Trust { kVerify, kPin, kInsecure };
  const struct {
    std::string name;
    sim::TestCertNames names;
    Trust trust;
    std::string error;  // "" when the exchange succeeds
    // Expected value of failure.certificate_dates, which tells a certificate outside its dates
    // from one refused for its name.
    bool dates;
  } cases[] = {
      {"named in its subject alternative names", {}, Trust::kVerify, "", false},
      {"named only in its common name", only_common_name, Trust::kVerify,
       std::string("SSL certificate problem: ") + kNoSubjectAltNameText, false},
      {"the same, pinned", only_common_name, Trust::kPin, "", false},
      {"the same, insecure", only_common_name, Trust::kInsecure, "", false},
      {"expired", expired, Trust::kVerify, "SSL certificate problem: certificate has expired",
       true},
      {"not yet valid", not_yet_valid, Trust::kVerify,
       "SSL certificate problem: certificate is not yet valid", true},
  };
  // One CA, trusted for the whole loop, issues every certificate below. The chain is therefore in
  // order in each case, and only the names or the dates can cause a refusal.
  const fakes::ScopedEnv env({{"SSL_CERT_FILE", ca->cert_path()}, {"SSL_CERT_DIR", ""}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto cert = sim::TestCert::CreateSignedBy(*ca, c.names, &err);
    ASSERT_TRUE(cert) << err;
    fakes::FakeUploadServer server({cert->CertPem(), cert->KeyPem()});
    ASSERT_TRUE(server.Start());
    HttpClientSettings settings;
    settings.timeout = 20s;
    settings.insecure = c.trust == Trust::kInsecure;
    // `insecure` stays false here, so it is the pin alone that lifts the name check.
    if (c.trust == Trust::kPin) settings.pinned_public_keys = cert->Pin();
    HttpResponse response;
    // The same string served the certificate's creation; it is emptied so that what is compared
    // below comes from this exchange.
    err.clear();
    const bool ok = PostTo(server.BaseURL() + "/up", settings, &response, &err);
    if (c.error.empty()) {
      EXPECT_TRUE(ok) << err;
      EXPECT_EQ(response.status, 200);
    } else {
      EXPECT_FALSE(ok);
      // The whole text is compared and not just a part: name_refused_key is off, so no pin may
      // follow the reason.
      EXPECT_EQ(err, c.error);
      EXPECT_THAT(server.Requests(), SizeIs(0));
    }
    EXPECT_EQ(response.failure.certificate_dates, c.dates);
  }
}

TEST(HttpClientProxyTest, ProxyVariablesAreIgnored) {
  std::string err;
  const auto cert = sim::TestCert::Create(&err);
  ASSERT_TRUE(cert) << err;
  fakes::FakeUploadServer plain;
  fakes::FakeUploadServer tls({cert->CertPem(), cert->KeyPem()});
  ASSERT_TRUE(plain.Start());
  ASSERT_TRUE(tls.Start());
  // A proxy address that refuses connections: a client that honoured any of the variables would
  // fail to connect.
  const fakes::RefusingPort proxy;
  ASSERT_GT(proxy.port(), 0);
  // Both spellings are set because libcurl reads such variables in lower and upper case. The
  // no_proxy pair has no value, as an exemption for the local address would let the test pass even
  // if proxies were used.
  const fakes::ScopedEnv env({{"http_proxy", proxy.URL()},
                              {"HTTP_PROXY", proxy.URL()},
                              {"https_proxy", proxy.URL()},
                              {"HTTPS_PROXY", proxy.URL()},
                              {"all_proxy", proxy.URL()},
                              {"ALL_PROXY", proxy.URL()},
                              {"no_proxy", std::nullopt},
                              {"NO_PROXY", std::nullopt}});
  // Plain and TLS servers are both tried, since http and https URLs take their proxy from
  // different variables.
  for (fakes::FakeUploadServer* server : {&plain, &tls}) {
    SCOPED_TRACE(server->BaseURL());
    HttpClientSettings settings;
    settings.insecure = true;
    settings.timeout = 20s;
    HttpResponse response;
    EXPECT_TRUE(PostTo(server->BaseURL() + "/up", settings, &response, &err)) << err;
    EXPECT_EQ(response.status, 200);
    // The server itself must have seen the request, and just once.
    EXPECT_THAT(server->Requests(), SizeIs(1));
  }
}

}  // namespace
}  // namespace orvel
