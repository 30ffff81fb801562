#include "platform/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "fakes/upload_server.h"

namespace orvel {
namespace {

using ::orvel::testing::FakeUploadServer;
using ::orvel::testing::UploadReply;
using ::testing::SizeIs;

using namespace std::chrono_literals;

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Start()); }

  bool Post(const HttpClientSettings& settings, HttpResponse* response) {
    HttpClient client(settings);
    std::string err;
    const bool ok =
        client.Post(server_.base_url() + "/up", "{}", "application/json", response, &err);
    if (!ok) ADD_FAILURE() << err;
    return ok;
  }

  FakeUploadServer server_;
};

TEST_F(HttpClientTest, SkipBodyStopsAtTheStatusLine) {
  UploadReply reply;
  reply.status = 500;
  reply.body = "held back";
  reply.body_delay = FakeUploadServer::kMaxDelay;
  server_.SetReply(reply);
  HttpClientSettings settings;
  settings.skip_body = true;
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
  UploadReply reply;
  reply.body = "answer";
  server_.SetReply(reply);
  HttpResponse response;
  ASSERT_TRUE(Post(HttpClientSettings{}, &response));
  EXPECT_EQ(response.status_text, "200 OK");
  EXPECT_EQ(response.body, "answer");
  EXPECT_FALSE(response.body_incomplete);

  // A body that does not come in time is reported as cut short.
  reply.body_delay = FakeUploadServer::kMaxDelay;
  server_.SetReply(reply);
  HttpClientSettings settings;
  settings.timeout = 300ms;
  ASSERT_TRUE(Post(settings, &response));
  EXPECT_EQ(response.status, 200);
  EXPECT_TRUE(response.body_incomplete);
}

TEST_F(HttpClientTest, OtherThreeHundredsAreFinal) {
  // Only 301, 302, 303, 307 and 308 redirect; a Location on any other 3xx is
  // not followed, whether the body is read or not.
  for (const auto& [status, skip_body] :
       {std::pair{300, true}, {305, true}, {300, false}, {305, false}, {399, false}}) {
    UploadReply reply;
    reply.status = status;
    reply.headers = {{"Location", "/elsewhere"}};
    server_.SetReply(reply);
    server_.ClearRequests();
    HttpClientSettings settings;
    settings.skip_body = skip_body;
    HttpResponse response;
    ASSERT_TRUE(Post(settings, &response));
    EXPECT_EQ(response.status, status);
    EXPECT_FALSE(response.body_incomplete);
    EXPECT_THAT(server_.Requests(), SizeIs(1)) << status;
  }
}

}  // namespace
}  // namespace orvel
