#include "report/channel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fakes/child_process.h"
#include "fakes/log_capture.h"
#include "fakes/wait_until.h"
#include "fakes/ws_test_server.h"
#include "report/report_messages.h"

namespace orvel {
namespace {

using ::testing::Each;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::SizeIs;
using namespace std::chrono_literals;

constexpr char kServerToken[] = "s3cr3t tok&en";

class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    ASSERT_TRUE(server_.Start(&err)) << err;
  }

  void TearDown() override {
    channel_.reset();
    // No log line may show the token in any of its forms.
    for (const std::string& line : log_.Messages()) {
      EXPECT_THAT(line, Not(HasSubstr("s3cr3t"))) << line;
    }
  }

  std::string Server() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

  ReportChannel& Channel(std::chrono::milliseconds retry = 300ms,
                         std::chrono::milliseconds write_deadline = 10s) {
    ChannelSettings s;
    s.server = {Server(), kServerToken};
    s.retry_delay = retry;
    s.dial.connect = 5s;
    s.write_deadline = write_deadline;
    channel_ = std::make_unique<ReportChannel>(s, running_);
    return *channel_;
  }

  size_t Count(std::string_view prefix) const { return log_.MessagesStartingWith(prefix).size(); }

  fakes::LogCapture log_;
  fakes::WsTestServer server_;
  std::atomic<bool> running_{true};
  std::unique_ptr<ReportChannel> channel_;
};

TEST_F(ChannelTest, ConnectsWithTheAgentHeadersAndMasksTheToken) {
  ReportChannel& channel = Channel();
  channel.StartWebsocket();
  ASSERT_TRUE(channel.IsOpen());
  auto conn = server_.WaitForConnection(0);
  ASSERT_TRUE(conn && conn->WaitForRequest());
  const std::string request = conn->Request();
  EXPECT_THAT(request,
              ::testing::StartsWith(
                  "GET /api/clients/report?token=s3cr3t+tok%26en HTTP/1.1\r\nHost: 127.0.0.1:" +
                  std::to_string(server_.port()) + "\r\nUser-Agent: " + ChannelUserAgent() +
                  "\r\nConnection: Upgrade\r\nOrigin: " + Server() + "\r\n"));
  EXPECT_EQ(ChannelUserAgent().rfind("Mozilla/5.0 (Windows NT 10.0; Win64; x64) OrvelAgent/", 0),
            0u);
  EXPECT_THAT(log_.Messages(), ::testing::ElementsAre(kWsConnecting.Format(
                                   {"ws://127.0.0.1:" + std::to_string(server_.port()) +
                                    "/api/clients/report?token=******"})));
}

TEST_F(ChannelTest, SamplesGoOutAsTextMessagesWithALineFeed) {
  ReportChannel& channel = Channel();
  channel.StartWebsocket();
  auto conn = server_.WaitForConnection(0);
  ASSERT_TRUE(conn);
  channel.SendSample({true, R"({"a":1})", ""});
  channel.SendSample({true, std::string(5000, 'x'), ""});
  ASSERT_TRUE(conn->WaitForMessages(2));
  const auto messages = conn->Messages();
  EXPECT_EQ(messages[0].opcode, 1);
  EXPECT_EQ(messages[0].payload, "{\"a\":1}\n");
  EXPECT_EQ(messages[1].payload, std::string(5000, 'x') + "\n");
  EXPECT_TRUE(channel.IsOpen());
  EXPECT_EQ(Count(kSendFailed.Prefix()), 0u);
}

TEST_F(ChannelTest, SampleWithoutJsonSendsAnEmptyMessageAndReconnects) {
  ReportChannel& channel = Channel();
  channel.StartWebsocket();
  auto first = server_.WaitForConnection(0);
  ASSERT_TRUE(first);
  channel.SendSample({false, "", "json: unsupported value: +Inf"});
  EXPECT_FALSE(channel.IsOpen());
  ASSERT_TRUE(first->WaitForMessages(1));
  EXPECT_EQ(first->Messages()[0].payload, "");
  EXPECT_EQ(first->Messages()[0].opcode, 1);
  EXPECT_THAT(log_.MessagesStartingWith(kSendFailed.Prefix()),
              ::testing::ElementsAre(kSendFailed.Format({"json: unsupported value: +Inf"})));
  // The reader notices the closed transport and makes the one new attempt.
  ASSERT_TRUE(server_.WaitForConnection(1));
  EXPECT_TRUE(fakes::WaitUntil([&] { return channel.IsOpen(); }));
  EXPECT_EQ(Count(kWsDisconnected.Prefix()), 1u);
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(server_.ConnectionCount(), 2u);
}

TEST_F(ChannelTest, EachKindOfFailureGivesOneLineAndOneNewAttempt) {
  struct Case {
    const char* name;
    std::function<void(fakes::WsTestConnection&)> fail;
    std::string line;
  } cases[] = {
      {"server close", [](fakes::WsTestConnection& c) { c.SendClose(1000, "bye"); },
       kWsDisconnected.Format({"websocket: close 1000 (normal): bye"})},
      {"dropped TCP", [](fakes::WsTestConnection& c) { c.DropTcp(); },
       kWsDisconnected.Format({"EOF"})},
      {"masked frame", [](fakes::WsTestConnection& c) { c.SendFrame(0x81, "hi", /*masked=*/true); },
       kWsDisconnected.Format({"websocket: protocol error: masked frame from server"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = server_.ConnectionCount();
    ReportChannel& channel = Channel();
    channel.StartWebsocket();
    auto conn = server_.WaitForConnection(before);
    ASSERT_TRUE(conn && conn->WaitForUpgrade());
    const auto failed_at = std::chrono::steady_clock::now();
    c.fail(*conn);
    ASSERT_TRUE(server_.WaitForConnection(before + 1, 5s));
    const auto delay = std::chrono::steady_clock::now() - failed_at;
    EXPECT_GE(delay, 250ms);
    EXPECT_LT(delay, 3s);
    EXPECT_TRUE(fakes::WaitUntil([&] { return channel.IsOpen(); }));
    // One chain: no second attempt follows while the new connection is healthy.
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(server_.ConnectionCount(), before + 2);
    EXPECT_THAT(log_.MessagesStartingWith(kWsDisconnected.Prefix()),
                ::testing::ElementsAre(c.line));
    if (std::string(c.name) == "server close") {
      ASSERT_TRUE(conn->WaitForFrames(1));
      const fakes::WsFrame reply = conn->Frames().back();
      EXPECT_EQ(reply.opcode, 8);
      EXPECT_EQ(reply.payload, std::string("\x03\xe8", 2));
    }
    channel_.reset();
    log_.Clear();
  }
}

TEST_F(ChannelTest, RefusedUpgradeRetriesOnAFixedDelayForever) {
  fakes::WsServerBehavior refuse;
  refuse.status = 401;
  server_.SetBehavior(refuse);
  ReportChannel& channel = Channel(200ms);
  channel.StartWebsocket();
  EXPECT_FALSE(channel.IsOpen());
  ASSERT_TRUE(server_.WaitForConnection(4, 5s));
  const auto failures = log_.MessagesStartingWith(kWsConnectFailed.Prefix());
  ASSERT_GE(failures.size(), 4u);
  EXPECT_EQ(failures[0], kWsConnectFailed.Format({"websocket: bad handshake (status 401)"}));
  // Attempts alternate with their failure lines: never two chains. One look
  // at the log for both counts; connections counted before it, as each
  // attempt is logged before it connects.
  const size_t connections = server_.ConnectionCount();
  size_t attempts = 0;
  size_t failed = 0;
  for (const std::string& line : log_.Messages()) {
    attempts += line.starts_with(kWsConnecting.Prefix());
    failed += line.starts_with(kWsConnectFailed.Prefix());
  }
  EXPECT_GE(attempts, failed);
  EXPECT_LE(attempts, failed + 1);
  EXPECT_LE(connections, attempts);
}

TEST_F(ChannelTest, UnreachableServerFailsAndRetries) {
  ChannelSettings s;
  s.server.url = "http://127.0.0.1:" + std::to_string(fakes::ChildProcess::UnusedLoopbackPort());
  s.server.token = kServerToken;
  s.retry_delay = 200ms;
  channel_ = std::make_unique<ReportChannel>(s, running_);
  ReportChannel& channel = *channel_;
  channel.StartWebsocket();
  EXPECT_FALSE(channel.IsOpen());
  EXPECT_TRUE(fakes::WaitUntil([&] { return Count(kWsConnectFailed.Prefix()) >= 3; }));
  EXPECT_THAT(log_.MessagesStartingWith(kWsConnectFailed.Prefix())[0],
              HasSubstr("connection refused"));
}

TEST_F(ChannelTest, WriteThatMissesItsDeadlineFailsOnceThenReconnects) {
  fakes::WsServerBehavior deaf;
  deaf.read_frames = false;
  server_.SetBehavior(deaf);
  ReportChannel& channel = Channel(300ms, 300ms);
  channel.StartWebsocket();
  auto conn = server_.WaitForConnection(0);
  ASSERT_TRUE(conn);
  server_.SetBehavior(fakes::WsServerBehavior{});
  // Enough data to fill the socket buffers of both sides.
  const std::string big(8 << 20, 'x');
  const auto start = std::chrono::steady_clock::now();
  channel.SendSample({true, big, ""});
  // Only a hang fails this; copying 8 MiB is slow under a sanitizer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_FALSE(channel.IsOpen());
  EXPECT_THAT(log_.MessagesStartingWith(kSendFailed.Prefix()),
              ::testing::ElementsAre(kSendFailed.Format({"write: i/o timeout"})));
  // Dropped while the channel is down, without a line.
  channel.SendSample({true, "{}", ""});
  ASSERT_TRUE(server_.WaitForConnection(1, 5s));
  EXPECT_TRUE(fakes::WaitUntil([&] { return channel.IsOpen(); }));
  EXPECT_EQ(Count(kWsDisconnected.Prefix()), 1u);
  EXPECT_EQ(Count(kSendFailed.Prefix()), 1u);
  channel.SendSample({true, "{}", ""});
  auto second = server_.WaitForConnection(1);
  ASSERT_TRUE(second->WaitForMessages(1));
  EXPECT_EQ(second->Messages()[0].payload, "{}\n");
}

TEST_F(ChannelTest, CloseTransportDoesNotWaitForABlockedWrite) {
  // The write's lock is held for as long as the write blocks (up to its 10 s
  // deadline); the shutdown path must not queue behind it.
  fakes::WsServerBehavior deaf;
  deaf.read_frames = false;
  server_.SetBehavior(deaf);
  ReportChannel& channel = Channel(300ms, 60s);
  channel.StartWebsocket();
  auto conn = server_.WaitForConnection(0);
  ASSERT_TRUE(conn && conn->WaitForUpgrade());
  running_ = false;
  // Far more than the socket buffers of both sides hold.
  const SampleText big{true, std::string(32 << 20, 'x'), ""};
  std::thread writer([&] { channel.SendSample(big); });
  // Bytes arriving mean the writer holds the lock; it cannot finish. (Copying
  // the sample alone can take seconds under a sanitizer.)
  const bool writing = fakes::WaitUntil([&] { return conn->UnreadBytes() > 0; }, 30s);
  const auto start = std::chrono::steady_clock::now();
  channel.CloseTransport();
  const auto closed = std::chrono::steady_clock::now();
  writer.join();
  const auto failed = std::chrono::steady_clock::now();
  ASSERT_TRUE(writing);
  // Far below the write's deadline, yet generous for a busy machine.
  EXPECT_LT(closed - start, 10s);
  EXPECT_LT(failed - start, 15s);
  EXPECT_THAT(
      log_.MessagesStartingWith(kSendFailed.Prefix()),
      ::testing::ElementsAre(kSendFailed.Format({"write: use of closed network connection"})));
  EXPECT_FALSE(channel.IsOpen());
}

TEST_F(ChannelTest, NoReconnectOnceStopped) {
  ReportChannel& channel = Channel(200ms);
  channel.StartWebsocket();
  auto conn = server_.WaitForConnection(0);
  ASSERT_TRUE(conn);
  running_ = false;
  channel.CloseTransport();
  EXPECT_TRUE(fakes::WaitUntil([&] { return Count(kWsDisconnected.Prefix()) == 1; }));
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(server_.ConnectionCount(), 1u);
  EXPECT_FALSE(channel.IsOpen());
}

TEST_F(ChannelTest, OldReaderNeverClosesTheNewerConnection) {
  // The old connection fails while a slow write holds the lock for longer
  // than the retry delay, so its reader's clean-up and the new connection
  // race for the lock. Whatever the order, the new connection must survive.
  fakes::WsServerBehavior deaf;
  deaf.read_frames = false;
  server_.SetBehavior(deaf);
  // The deadline leaves room for copying 8 MiB, slow under a sanitizer.
  ReportChannel& channel = Channel(50ms, 3s);
  channel.StartWebsocket();
  auto first = server_.WaitForConnection(0);
  ASSERT_TRUE(first && first->WaitForUpgrade());
  server_.SetBehavior(fakes::WsServerBehavior{});
  const SampleText big{true, std::string(8 << 20, 'x'), ""};
  std::thread writer([&] { channel.SendSample(big); });
  // The close must come while the write holds the lock: bytes arriving show
  // it does, and 8 MiB cannot get through a channel that is not read.
  EXPECT_TRUE(fakes::WaitUntil([&] { return first->UnreadBytes() > 0; }, 30s));
  first->SendClose(1001, "going away");
  writer.join();
  ASSERT_TRUE(server_.WaitForConnection(1, 5s));
  EXPECT_TRUE(fakes::WaitUntil([&] { return channel.IsOpen(); }));
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(channel.IsOpen());
  EXPECT_EQ(server_.ConnectionCount(), 2u);
  channel.SendSample({true, "{}", ""});
  ASSERT_TRUE(server_.WaitForConnection(1)->WaitForMessages(1));
}

}  // namespace
}  // namespace orvel
