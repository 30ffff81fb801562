#include "report/basic_info_upload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fakes/fixture_router.h"
#include "fakes/log_capture.h"
#include "fakes/refusing_port.h"
#include "fakes/upload_server.h"
#include "report/report_messages.h"
#include "sim/test_certs.h"

namespace orvel {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;

using namespace std::chrono_literals;

// Every form the token could take in a log line contains this core.
constexpr char kSecret[] = "s3cr3tK9";
// The tail holds characters with a meaning in a URL. Left unescaped, "#" would end the query, "&"
// would start another parameter and "+" could arrive as a space.
const std::string kToken = std::string(kSecret) + "#a&b+c d";

constexpr char kFixture[] = R"j({
  "hardwareinfo": {"Data": {"hardwareinfo": {
      "cpumodel": "N100 <4c> & \"eco\"", "cpucores": 4, "hdd": "SSD (465.8GB)"}}},
  "sysstat|verinfo,cpu,memory,stream,cputemp": {"Data": {"sysstat": {
      "verinfo": {"verstring": "3.7.21"}, "memory": {"total": 1024}}}},
  "monitor_iface|iface_check": {"Data": {"iface_check": [{"ip_addr": "203.0.113.7"}]}}
})j";

// The disk is 465.8 * 2^30 bytes with the fraction dropped, and the memory total of 1024 becomes
// 1024 * 1024 = 1048576. The comparison is byte for byte, so key order and escapes count too.
constexpr char kExpectedBody[] =
    R"({"arch":"x86_64","cpu_cores":4,"cpu_name":"N100 \u003c4c\u003e \u0026 \"eco\"",)"
    R"("disk_total":500148941619,"gpu_name":"None","ipv4":"203.0.113.7","ipv6":"",)"
    R"j("mem_total":1048576,"os":"Orvel (3.7.21)","kernel_version":"Linux","swap_total":0,)j"
    R"("version":"1.1.40","virtualization":"None"})";

const std::string kOkLine = kUploadAnswered.Format({"200 OK"});

class ReportBasicInfoTest : public ::testing::Test {
 protected:
  // A fatal failure here makes the test framework skip the test body, so no test runs against a
  // server that did not start.
  void SetUp() override { ASSERT_TRUE(server_.Start()); }

  // Checks what holds after every upload: the token never reaches the log.
  void TearDown() override {
    for (const std::string& line : logs_.Lines()) EXPECT_THAT(line, Not(HasSubstr(kSecret)));
  }

  // The clock notice stays null, so a failed upload logs its error and no second line about the
  // clock. The tests that count lines rely on this.
  UploadSettings Settings(std::string server) const {
    UploadSettings s;
    s.server = {std::move(server), kToken};
    s.timeout = 10s;
    return s;
  }
  UploadSettings Settings() const { return Settings(server_.BaseURL()); }

  void Report(const UploadSettings& settings) { ReportBasicInfo(router_, settings); }

  // The messages that one upload logs.
  std::vector<std::string> ReportAndLog(const UploadSettings& settings) {
    // Only messages past this count belong to the new upload, which lets one test upload several
    // times.
    const size_t before = logs_.Messages().size();
    Report(settings);
    const std::vector<std::string> all = logs_.Messages();
    return std::vector<std::string>(all.begin() + before, all.end());
  }

  fakes::FixtureRouter router_{kFixture};
  fakes::FakeUploadServer server_;
  fakes::LogCapture logs_;
};

TEST_F(ReportBasicInfoTest, PostsTheDescriptionAsJson) {
  // The upload blocks this thread while the server answers, so the observer runs on another one
  // and its list needs a lock.
  std::mutex mu;
  std::vector<std::string> observed;
  server_.SetObserver([&](const fakes::UploadRequest& r) {
    std::lock_guard<std::mutex> lock(mu);
    observed.push_back(r.body);
  });
  // A trailing slash on the server adds no empty path segment.
  Report(Settings(server_.BaseURL() + "/"));

  EXPECT_THAT(logs_.Messages(), ElementsAre(kOkLine));
  const std::vector<fakes::UploadRequest> requests = server_.Requests();
  ASSERT_THAT(requests, SizeIs(1));
  const fakes::UploadRequest& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/api/clients/uploadBasicInfo");
  EXPECT_THAT(r.target, StartsWith("/api/clients/uploadBasicInfo?token="));
  // "#", "&", "+" and the space are escaped: the whole token arrives as the
  // one query parameter.
  EXPECT_THAT(r.query, ElementsAre(std::pair<const std::string, std::string>("token", kToken)));
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(std::string(kExpectedBody).size()));
  EXPECT_EQ(r.body, kExpectedBody);
  EXPECT_FALSE(r.HasHeader("Cookie"));
  // The observer refers to locals of this test, which are gone before the fixture destroys the
  // server.
  server_.SetObserver(nullptr);
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_THAT(observed, ElementsAre(kExpectedBody));
}

TEST_F(ReportBasicInfoTest, AnyAnswerIsLoggedWithItsStatusText) {
  const struct {
    int status;
    std::string line;
  } cases[] = {
      {200, kOkLine},
      {201, kUploadAnswered.Format({"201 Created"})},
      {404, kUploadAnswered.Format({"404 Not Found"})},
      {500, kUploadAnswered.Format({"500 Internal Server Error"})},
  };
  for (const auto& c : cases) {
    fakes::UploadReply reply;
    reply.status = c.status;
    server_.SetReply(reply);
    // Without this the count below would include the requests of earlier cases.
    server_.ClearRequests();
    EXPECT_THAT(ReportAndLog(Settings()), ElementsAre(c.line)) << c.status;
    EXPECT_THAT(server_.Requests(), SizeIs(1)) << "no retry after " << c.status;
  }
}

TEST_F(ReportBasicInfoTest, AnswerBodyIsNotAwaited) {
  fakes::UploadReply reply;
  reply.body_delay = fakes::FakeUploadServer::kMaxDelay;
  server_.SetReply(reply);
  UploadSettings settings = Settings();
  // Twice the 15 seconds checked below, so an upload that ran into its limit cannot pass, while a
  // slow machine still has room.
  settings.timeout = 30s;
  const auto start = std::chrono::steady_clock::now();
  Report(settings);
  EXPECT_THAT(logs_.Messages(), ElementsAre(kOkLine));
  // Waiting for the body would run into the time limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
}

TEST_F(ReportBasicInfoTest, FailuresAreLoggedWithTheTokenMasked) {
  const fakes::RefusingPort refusing;
  ASSERT_GT(refusing.port(), 0);
  const std::string masked_url = "/api/clients/uploadBasicInfo?token=******";

  // Never answers within the time limit.
  fakes::UploadReply silent;
  silent.delay = fakes::FakeUploadServer::kMaxDelay;
  server_.SetReply(silent);
  UploadSettings slow = Settings();
  // Short enough to end the upload while the server is still holding its answer back.
  slow.timeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  Report(slow);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  // The upload may give up before the server has recorded the request, hence the wait. A recorded
  // request shows that the time ran out on the answer and not on the connection.
  EXPECT_TRUE(server_.WaitForRequests(1, 5s)) << "the request went out";

  Report(Settings(refusing.URL()));
  // The bracket of the host is never closed, so the URL cannot be used. The log line must still
  // name it with the token masked.
  Report(Settings("http://[127.0.0.1"));

  const std::vector<std::string> lines = logs_.Messages();
  ASSERT_THAT(lines, SizeIs(3));
  EXPECT_THAT(
      lines[0],
      StartsWith(kUploadFailed.Format({"Post \"" + server_.BaseURL() + masked_url + "\": "})));
  EXPECT_THAT(lines[0], HasSubstr("timed out"));
  EXPECT_THAT(lines[1],
              StartsWith(kUploadFailed.Format({"Post \"" + refusing.URL() + masked_url + "\": "})));
  EXPECT_THAT(lines[2],
              StartsWith(kUploadFailed.Format({"Post \"http://[127.0.0.1" + masked_url})));
  // The closing quote, colon and space take three characters; a longer line has a reason after
  // them.
  for (const std::string& line : lines) EXPECT_GT(line.size(), line.find("\": ") + 3) << line;
}

TEST_F(ReportBasicInfoTest, TenRedirectsAreFollowedAnEleventhFails) {
  const struct {
    int hops;
    bool ok;
  } cases[] = {{10, true}, {11, false}};
  for (const auto& c : cases) {
    fakes::UploadReply reply;
    // A 307 has the client repeat the same method and body at the new address, where other
    // redirect codes may turn a POST into a GET.
    reply.redirect_status = 307;
    reply.redirect_hops = c.hops;
    // Offered on every answer; the upload keeps no cookies, so none comes back.
    reply.headers = {{"Set-Cookie", "sid=abc; Path=/"}};
    server_.SetReply(reply);
    server_.ClearRequests();
    const std::vector<std::string> lines = ReportAndLog(Settings());
    ASSERT_THAT(lines, SizeIs(1)) << c.hops;
    for (const fakes::UploadRequest& r : server_.Requests()) {
      EXPECT_FALSE(r.HasHeader("Cookie")) << c.hops << " " << r.path;
    }
    if (c.ok) {
      EXPECT_EQ(lines[0], kOkLine);
      // The first request plus ten followed redirects.
      EXPECT_THAT(server_.Requests(), SizeIs(11));
      EXPECT_EQ(server_.Requests().back().path, "/redirected");
    } else {
      EXPECT_THAT(lines[0], StartsWith(kUploadFailed.Format({"Post \""})));
      // Also eleven: the first request and ten followed redirects, the last of which is answered
      // with the eleventh redirect. Since the count is the same as in the passing case, the last
      // path is what tells the two apart.
      EXPECT_THAT(server_.Requests(), SizeIs(11));
      EXPECT_NE(server_.Requests().back().path, "/redirected");
    }
  }
}

TEST(ReportBasicInfoTlsTest, CertificateCheckedUnlessInsecure) {
  std::string err;
  const auto cert = sim::TestCert::Create(&err);
  ASSERT_TRUE(cert) << err;
  fakes::FakeUploadServer server({cert->CertPem(), cert->KeyPem()});
  ASSERT_TRUE(server.Start());
  fakes::FixtureRouter router(kFixture);
  for (const bool insecure : {false, true}) {
    server.ClearRequests();
    fakes::LogCapture logs;
    UploadSettings settings;
    settings.server = {server.BaseURL(), kToken, insecure};
    settings.timeout = 10s;
    ReportBasicInfo(router, settings);

    const std::vector<std::string> lines = logs.Messages();
    ASSERT_THAT(lines, SizeIs(1));
    EXPECT_THAT(lines[0], Not(HasSubstr(kSecret)));
    if (insecure) {
      EXPECT_EQ(lines[0], kOkLine);
      ASSERT_THAT(server.Requests(), SizeIs(1));
      EXPECT_EQ(server.Requests()[0].body, kExpectedBody);
    } else {
      EXPECT_THAT(lines[0], StartsWith(kUploadFailed.Format({"Post \"https://"})));
      EXPECT_THAT(lines[0], HasSubstr("certificate"));
      EXPECT_THAT(server.Requests(), SizeIs(0));
    }
  }
}

}  // namespace
}  // namespace orvel
