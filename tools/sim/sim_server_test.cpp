// The simulated monitoring server behind orvel-sim, in process: its request
// head and frame parsing, and the server itself driven over raw sockets on
// 127.0.0.1, so that every byte on the wire is the test's choice.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/sim_event_log.h"
#include "net/net_stream.h"
#include "net/websocket_protocol.h"
#include "sim/request_head.h"
#include "sim/sim_vantle_server.h"
#include "sim/ws_server_frames.h"

namespace orvel::sim {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// Request heads

TEST(RequestHeadTest, ParsesWellFormedHeadsAndRefusesOthers) {
  // Only the kOk rows fill in method, path and query; the loop does not compare them for the
  // others. The refused rows each break one rule, such as a doubled space, a target that is not a
  // path, a space in a header name or a folded line.
  struct Case {
    std::string input;
    HeadStatus status;
    std::string method, path, query;
  } cases[] = {
      {"GET /api/clients/report?a=1&token=x HTTP/1.1\r\nHost: h\r\n\r\n", HeadStatus::kOk, "GET",
       "/api/clients/report", "a=1&token=x"},
      {"POST /up HTTP/1.0\r\n\r\n", HeadStatus::kOk, "POST", "/up", ""},
      {"GET /? HTTP/1.1\r\n\r\n", HeadStatus::kOk, "GET", "/", ""},
      {"GET / HTTP/1.1\r\nHost: h\r\n", HeadStatus::kIncomplete, "", "", ""},
      {"GET / HTTP/1.1\n\n", HeadStatus::kIncomplete, "", "", ""},
      {"GET /\r\n\r\n", HeadStatus::kBad, "", "", ""},
      {"GET  / HTTP/1.1\r\n\r\n", HeadStatus::kBad, "", "", ""},
      {"GET / HTTP/1.1 x\r\n\r\n", HeadStatus::kBad, "", "", ""},
      {"GET http://h/ HTTP/1.1\r\n\r\n", HeadStatus::kBad, "", "", ""},
      {"GET / HTTP/2\r\n\r\n", HeadStatus::kBad, "", "", ""},
      {"G(T / HTTP/1.1\r\n\r\n", HeadStatus::kBad, "", "", ""},
      {"GET / HTTP/1.1\r\nno colon\r\n\r\n", HeadStatus::kBad, "", "", ""},
      {"GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", HeadStatus::kBad, "", "", ""},
      {"GET / HTTP/1.1\r\nA: 1\r\n folded\r\n\r\n", HeadStatus::kBad, "", "", ""},
  };
  for (const Case& c : cases) {
    RequestHead head;
    size_t bytes = 0;
    std::string err;
    // "body" follows every head, so a parser that counted past the empty line would give the wrong
    // length below. It adds no empty line, so the incomplete heads stay incomplete.
    ASSERT_EQ(ParseRequestHead(c.input + "body", &head, &bytes, &err), c.status) << c.input;
    if (c.status == HeadStatus::kBad) {
      EXPECT_FALSE(err.empty()) << c.input;
    }
    if (c.status != HeadStatus::kOk) continue;
    EXPECT_EQ(head.method, c.method);
    EXPECT_EQ(head.path, c.path);
    EXPECT_EQ(head.query, c.query);
    // The length must stop exactly where the head ends, since a caller finds the start of the body
    // by it.
    EXPECT_EQ(bytes, c.input.size()) << c.input;
  }
}

TEST(RequestHeadTest, HeadersAreFoundWithoutRegardToCase) {
  RequestHead head;
  size_t bytes = 0;
  std::string err;
  // One head holds all the cases: a name in lower case, spaces to trim on both sides of a value, a
  // name given twice and a value that is empty.
  ASSERT_EQ(ParseRequestHead("GET / HTTP/1.1\r\nconnection:  keep-alive, UPGRADE \r\n"
                             "Upgrade: websocket2\r\nUpgrade: WebSocket\r\nX-Empty:\r\n\r\n",
                             &head, &bytes, &err),
            HeadStatus::kOk);
  EXPECT_EQ(head.Header("Connection"), "keep-alive, UPGRADE");
  // A header that is present but empty gives "", which differs from the nullopt of an absent one.
  EXPECT_EQ(head.Header("x-empty"), "");
  EXPECT_EQ(head.Header("Host"), std::nullopt);
  EXPECT_TRUE(head.HeaderHasToken("Connection", "upgrade"));
  EXPECT_TRUE(head.HeaderHasToken("CONNECTION", "Keep-Alive"));
  // Tokens are compared whole; the start of one is not enough.
  EXPECT_FALSE(head.HeaderHasToken("Connection", "upgrad"));
  // A later header line of the same name counts too.
  EXPECT_TRUE(head.HeaderHasToken("Upgrade", "websocket"));
  // An absent header holds no token, not even the empty one.
  EXPECT_FALSE(head.HeaderHasToken("Host", ""));
}

TEST(RequestHeadTest, DeclaredBodyLength) {
  // 0 and nullopt must stay apart: no header means an empty body, while a value that cannot be
  // used means the length is unknown. Repeating the same length is allowed; the long run of nines
  // does not fit a 64-bit size_t.
  struct Case {
    std::string headers;
    std::optional<size_t> length;
  } cases[] = {
      {"", 0},
      {"Content-Length: 12\r\n", 12},
      {"content-length: 0\r\n", 0},
      {"Content-Length: 5\r\nContent-Length: 5\r\n", 5},
      {"Content-Length: 5\r\nContent-Length: 6\r\n", std::nullopt},
      {"Content-Length: +5\r\n", std::nullopt},
      {"Content-Length: 5x\r\n", std::nullopt},
      {"Content-Length: \r\n", std::nullopt},
      {"Content-Length: 99999999999999999999999\r\n", std::nullopt},
      {"Transfer-Encoding: chunked\r\n", std::nullopt},
  };
  for (const Case& c : cases) {
    RequestHead head;
    size_t bytes = 0;
    std::string err;
    // Parsing has to succeed even for the bad lengths, as the head itself is well formed; only
    // DeclaredBodyLength judges the value. The last "\r\n" makes the empty line.
    ASSERT_EQ(ParseRequestHead("POST / HTTP/1.1\r\n" + c.headers + "\r\n", &head, &bytes, &err),
              HeadStatus::kOk);
    EXPECT_EQ(DeclaredBodyLength(head), c.length) << c.headers;
  }
}

TEST(RequestHeadTest, QueryParamDecodesFormData) {
  // Keys are decoded before they are compared: "%6B" is "k", so "to%6Ben" matches. A pair splits
  // at its first "=", which leaves "a=b" as the value in the last row, and the empty pairs before
  // it are skipped. A key without "=" counts as present with an empty value.
  struct Case {
    std::string query;
    std::optional<std::string> token;
  } cases[] = {
      {"token=481203", "481203"},
      {"a=1&token=a+b%26c%2f", "a b&c/"},
      {"token=1&token=2", "1"},
      {"token=%zz&token=ok", "ok"},
      {"token=%2", std::nullopt},
      {"to%6Ben=x", "x"},
      {"token", ""},
      {"token=", ""},
      {"tokens=1&xtoken=2", std::nullopt},
      {"", std::nullopt},
      {"&&token=a=b", "a=b"},
  };
  for (const Case& c : cases) EXPECT_EQ(QueryParam(c.query, "token"), c.token) << c.query;
}

// ---------------------------------------------------------------------------
// Frames

std::string Bytes(std::initializer_list<int> bytes) {
  // Takes ints because values such as 0x8A do not fit a signed char without a cast. Building the
  // string byte by byte also keeps zero bytes, at which a plain literal would be cut.
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

TEST(WsServerFramesTest, EncodesServerFramesWithTheShortestLength) {
  // 0x8A is the final-frame bit 0x80 with the pong opcode 0xA. The length byte has its top bit
  // clear, because a server does not mask its frames.
  EXPECT_EQ(EncodeServerFrame(ws::kPong, "ab"), Bytes({0x8A, 2, 'a', 'b'}));
  // 125 is the longest payload whose length fits the second byte. From 126 on that byte is a
  // marker: 126 announces a length of two bytes, 127 one of eight, both with the high byte first.
  EXPECT_EQ(EncodeServerFrame(ws::kText, std::string(125, 'x')).substr(0, 2), Bytes({0x81, 125}));
  EXPECT_EQ(EncodeServerFrame(ws::kText, std::string(126, 'x')).substr(0, 4),
            Bytes({0x81, 126, 0, 126}));
  // 65536 is 0x10000, one more than two bytes can hold, so this is the shortest payload that needs
  // the eight-byte form. Its header takes 2 + 8 = 10 bytes.
  EXPECT_EQ(EncodeServerFrame(ws::kText, std::string(65536, 'x')).substr(0, 10),
            Bytes({0x81, 127, 0, 0, 0, 0, 0, 1, 0, 0}));
  EXPECT_EQ(EncodeServerFrame(ws::kText, std::string(65536, 'x')).size(), 65536u + 10);
}

TEST(WsServerFramesTest, ClosePayloads) {
  // A reason can only follow a code, so without a code the payload is empty.
  EXPECT_EQ(ClosePayload(std::nullopt, "ignored"), "");
  // 1000 is 0x03E8, sent high byte first.
  EXPECT_EQ(ClosePayload(1000, "bye"), Bytes({0x03, 0xE8, 'b', 'y', 'e'}));
  // An empty payload is valid and carries no code. A single byte is too short for a code, and 0xFF
  // can never occur in UTF-8, which the reason has to be.
  struct Case {
    std::string payload;
    bool ok;
    std::optional<uint16_t> code;
    std::string reason;
  } cases[] = {
      {"", true, std::nullopt, ""},
      {Bytes({0x03, 0xE8}), true, 1000, ""},
      {Bytes({0x03, 0xE9, 'o', 'k'}), true, 1001, "ok"},
      {Bytes({0x03}), false, std::nullopt, ""},
      {Bytes({0x03, 0xED}), false, std::nullopt, ""},  // 1005 is never sent
      {Bytes({0x03, 0xE8, 0xFF}), false, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    const std::optional<CloseFields> close = ParseClosePayload(c.payload);
    EXPECT_EQ(close.has_value(), c.ok) << c.payload.size();
    // EXPECT_EQ does not stop the test, so a missing result is skipped here before it is
    // dereferenced.
    if (!c.ok || !close) continue;
    EXPECT_EQ(close->code, c.code);
    EXPECT_EQ(close->reason, c.reason);
  }
}

// ---------------------------------------------------------------------------
// The server

// One raw TCP client; every wait is bounded.
class RawClient {
 public:
  // A failed dial leaves stream_ null, which connected() reports. Send and the reads dereference
  // it, so they need a client that is connected.
  explicit RawClient(uint16_t port) {
    UniqueFd fd;
    std::string err;
    if (DialTcp("127.0.0.1", port, Clock::now() + 5s, &fd, &err)) {
      stream_ = std::make_unique<NetStream>(std::move(fd));
    }
  }
  bool connected() const { return stream_ != nullptr; }

  bool Send(std::string_view bytes) {
    std::string err;
    return stream_->WriteAll(bytes.data(), bytes.size(), Clock::now() + 5s, &err) == IoStatus::kOk;
  }
  // A masked client frame.
  bool SendFrame(uint8_t first_byte, std::string_view payload) {
    // The mask is fixed, so each run sends the same bytes. The protocol requires client frames to
    // be masked; a test that wants an unmasked one passes raw bytes to Send.
    const uint8_t mask[4] = {0x12, 0x34, 0x56, 0x78};
    return Send(EncodeFrame(first_byte, payload, mask));
  }

  // Everything up to the end of the stream.
  std::string ReadToEnd() {
    // ReadMore returns false on anything but kOk, so an error or five seconds of silence ends this
    // loop as well as a closed stream. What had arrived by then is returned.
    while (ReadMore()) {
    }
    return std::exchange(buf_, "");
  }
  // The head of the answer, through the empty line.
  std::string ReadHead() {
    size_t end;
    // Bytes after the empty line stay in buf_ for the next call, since frames may arrive in the
    // same read as the 101 answer.
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!ReadMore()) return "";
    }
    std::string head = buf_.substr(0, end + 4);
    buf_.erase(0, end + 4);
    return head;
  }
  // The next server frame: its opcode and payload; nullopt at the end.
  std::optional<std::pair<uint8_t, std::string>> ReadFrame() {
    std::optional<ws::FrameHeader> decoded;
    // A frame may be spread over several reads, so this goes on until the header decodes and the
    // whole payload is there. The header is tested first because the length is read from it.
    while (!(decoded = ws::DecodeFrameHeader(buf_)) ||
           buf_.size() < decoded->header_bytes + decoded->payload_length) {
      if (!ReadMore()) return std::nullopt;
    }
    const ws::FrameHeader& h = *decoded;
    // substr copies the payload out before the frame is erased. Any bytes of a following frame
    // stay in the buffer.
    auto frame = std::make_pair(h.opcode, buf_.substr(h.header_bytes, h.payload_length));
    buf_.erase(0, h.header_bytes + h.payload_length);
    return frame;
  }

 private:
  bool ReadMore() {
    char chunk[4096];
    size_t got = 0;
    std::string err;
    // Each read gets a fresh five seconds, so the limit is on a pause and not on the whole answer.
    if (stream_->Read(chunk, sizeof chunk, Clock::now() + 5s, &got, &err) != IoStatus::kOk) {
      return false;
    }
    buf_.append(chunk, got);
    return true;
  }

  std::unique_ptr<NetStream> stream_;
  // Received but not yet handed out. All the reading methods share it, so a test can read a head
  // and then frames from one connection.
  std::string buf_;
};

// The "&" is there on purpose: unescaped it would end the query value, so a request is accepted
// only if the server decodes %26 before it compares.
constexpr char kToken[] = "t0k&n";
constexpr char kTokenInQuery[] = "t0k%26n";
// The protocol derives Sec-WebSocket-Accept from this key alone, so a fixed key gives the fixed
// answer that OpenChannel expects. The two must change together.
constexpr char kKey[] = "dGhlIHNhbXBsZSBub25jZQ==";

// The query goes in as it is; the caller does any escaping.
std::string Upgrade(const std::string& query) {
  return "GET /api/clients/report?" + query +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + kKey +
         "\r\nSec-WebSocket-Version: 13\r\nUpgrade: websocket\r\n\r\n";
}

// Each line in extra_headers must end in CR LF itself, because the empty line follows right after
// it.
std::string Post(const std::string& target, const std::string& body,
                 const std::string& extra_headers = "") {
  return "POST " + target +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + extra_headers + "\r\n" + body;
}

class SimVantleServerTest : public ::testing::Test {
 protected:
  // Always sets the test's token, whatever the options say. A test that needs other options stops
  // the server that SetUp started, then calls this again; clients must ask the new server for its
  // port.
  void StartServer(SimVantleServer::Options options = {}) {
    options.token = kToken;
    server_ = std::make_unique<SimVantleServer>(options, events_.Sink());
    std::string err;
    ASSERT_TRUE(server_->Start(&err)) << err;
  }
  void SetUp() override { StartServer(); }

  // An open channel; its 101 answer checked.
  std::unique_ptr<RawClient> OpenChannel() {
    // Uses EXPECT throughout, as ASSERT cannot be used in a function that returns a value. The
    // token comes second in the query, so it has to be found by its name.
    auto client = std::make_unique<RawClient>(server_->port());
    EXPECT_TRUE(client->connected());
    EXPECT_TRUE(client->Send(Upgrade(std::string("x=1&token=") + kTokenInQuery)));
    const std::string head = client->ReadHead();
    EXPECT_THAT(head, StartsWith("HTTP/1.1 101 "));
    EXPECT_THAT(head, HasSubstr("\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"));
    // One event is enough here, and an earlier channel of the same test already provides it. A
    // test that needs two channels registered waits for the second itself.
    EXPECT_TRUE(events_.WaitFor(SimEvent::kChannelOpened, 1));
    return client;
  }

  // Declared before server_ and so destroyed after it, because the server reports into this log
  // through the sink.
  fakes::SimEventLog events_;
  std::unique_ptr<SimVantleServer> server_;
};

TEST_F(SimVantleServerTest, UploadsAreReportedAndAnswered) {
  // In a raw string "\n" stays a backslash and an "n", so the body is valid JSON, and the event
  // must carry it byte for byte.
  const std::string body = R"({"arch":"x86_64","cpu_name":"a\nb"})";
  RawClient client(server_->port());
  ASSERT_TRUE(client.Send(Post("/api/clients/uploadBasicInfo?token=t0k%26n", body)));
  const std::string answer = client.ReadToEnd();
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 OK\r\n"));
  // The empty line in the pattern ties the JSON to the start of the answer's body.
  EXPECT_THAT(answer, HasSubstr("\r\n\r\n{\"status\":\"success\""));
  ASSERT_TRUE(events_.WaitFor(SimEvent::kUpload, 1));
  EXPECT_THAT(events_.Texts(SimEvent::kUpload), ElementsAre(body));
}

TEST_F(SimVantleServerTest, UploadWaitingForContinueGetsIt) {
  RawClient client(server_->port());
  const std::string body = R"({"a":1})";
  const std::string post =
      Post("/api/clients/uploadBasicInfo?token=t0k%26n", body, "Expect: 100-continue\r\n");
  // Sends the head alone and holds the body back until the interim answer has come. A server that
  // waited for the body first would leave ReadHead to run out of time.
  ASSERT_TRUE(client.Send(post.substr(0, post.size() - body.size())));
  EXPECT_EQ(client.ReadHead(), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(client.Send(body));
  EXPECT_THAT(client.ReadToEnd(), StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(events_.Texts(SimEvent::kUpload), ElementsAre(body));
}

TEST_F(SimVantleServerTest, RefusedRequestsGetTheirStatusAndReportNothingElse) {
  // An empty event marks a request too malformed to be reported as refused. The upload that
  // declares 99999999 bytes has no token and still expects 413, so the size is judged before the
  // token. In the unescaped case the query holds "token=t0k" and a separate key "n".
  struct Case {
    std::string request;
    std::string status_line;
    std::string event;
  } cases[] = {
      {Post("/api/clients/uploadBasicInfo?token=wrong", "{}"), "HTTP/1.1 401 Unauthorized",
       "upload refused: 401 Unauthorized"},
      {Post("/api/clients/uploadBasicInfo", "{}"), "HTTP/1.1 401 Unauthorized",
       "upload refused: 401 Unauthorized"},
      // The agent sends the token of an upload unescaped: "&" ends it.
      {Post("/api/clients/uploadBasicInfo?token=t0k&n", "{}"), "HTTP/1.1 401 Unauthorized",
       "upload refused: 401 Unauthorized"},
      {"GET /api/clients/uploadBasicInfo?token=t0k%26n HTTP/1.1\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed", "upload refused: 405 Method Not Allowed"},
      {Post("/api/clients/other?token=t0k%26n", "{}"), "HTTP/1.1 404 Not Found",
       "request refused: 404 Not Found"},
      {"POST /api/clients/uploadBasicInfo?token=t0k%26n HTTP/1.1\r\n"
       "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 411 Length Required", "upload refused: 411 Length Required"},
      {"POST /api/clients/uploadBasicInfo HTTP/1.1\r\nContent-Length: 99999999\r\n\r\n",
       "HTTP/1.1 413 Content Too Large", "upload refused: 413 Content Too Large"},
      {Upgrade("token=wrong"), "HTTP/1.1 401 Unauthorized", "ws refused: 401 Unauthorized"},
      {Upgrade("x=t0k%26n"), "HTTP/1.1 401 Unauthorized", "ws refused: 401 Unauthorized"},
      {"GET /api/clients/report?token=t0k%26n HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "ws refused: 400 Bad Request"},
      {"POST /api/clients/report?token=t0k%26n HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed",
       "ws refused: 405 Method Not Allowed"},
      {"NOT HTTP\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
  };
  // The log is shared by all cases, so the wait is for a running total. The row without an event
  // skips the increment.
  size_t refusals = 0;
  for (const Case& c : cases) {
    RawClient client(server_->port());
    ASSERT_TRUE(client.Send(c.request));
    EXPECT_THAT(client.ReadToEnd(), StartsWith(c.status_line + "\r\n")) << c.request;
    if (c.event.empty()) continue;
    ASSERT_TRUE(events_.WaitFor(SimEvent::kRefused, ++refusals)) << c.request;
    EXPECT_EQ(events_.Texts(SimEvent::kRefused).back(), c.event);
  }
  // A refused request must leave no trace as an upload or an open channel either.
  EXPECT_THAT(events_.Texts(SimEvent::kUpload), ::testing::IsEmpty());
  EXPECT_THAT(events_.Texts(SimEvent::kChannelOpened), ::testing::IsEmpty());
}

TEST_F(SimVantleServerTest, TextMessagesBecomeSamplesAndPingsArePonged) {
  auto client = OpenChannel();
  // 0x81 is a final text frame. The line feed at its end is missing from the sample expected
  // below.
  ASSERT_TRUE(client->SendFrame(0x81, "{\"a\":1}\n"));
  // One message in three frames, with a ping between them.
  ASSERT_TRUE(client->SendFrame(0x01, "{\"b\":"));
  // The protocol lets control frames come between the fragments of a message, so the ping must be
  // answered without disturbing the text collected so far. The frames around it are 0x01 (text,
  // not final), 0x00 (continuation) and 0x80 (final continuation).
  ASSERT_TRUE(client->SendFrame(0x89, "pi\x01g"));
  ASSERT_TRUE(client->SendFrame(0x00, "2"));
  ASSERT_TRUE(client->SendFrame(0x80, "}\n"));
  // A binary message yields no sample, yet the channel must stay open for the text that follows.
  ASSERT_TRUE(client->SendFrame(0x82, "binary is not a sample"));
  ASSERT_TRUE(client->SendFrame(0x81, "no line feed"));
  const auto pong = client->ReadFrame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->first, ws::kPong);
  EXPECT_EQ(pong->second, "pi\x01g");
  // The third sample was sent after the binary message, so once it is here the binary one has been
  // dealt with, and the exact list below proves that it was dropped.
  ASSERT_TRUE(events_.WaitFor(SimEvent::kSample, 3));
  EXPECT_THAT(events_.Texts(SimEvent::kSample),
              ElementsAre("{\"a\":1}", "{\"b\":2}", "no line feed"));
}

TEST_F(SimVantleServerTest, ClientCloseIsEchoedAndEndsTheChannel) {
  auto client = OpenChannel();
  ASSERT_TRUE(client->SendFrame(0x88, ClosePayload(1001, "going")));
  const auto echo = client->ReadFrame();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->first, ws::kClose);
  // The echo repeats the code without the reason; the reason shows up only in the event.
  EXPECT_EQ(echo->second, ClosePayload(1001, ""));
  EXPECT_EQ(client->ReadFrame(), std::nullopt);  // then the end of the stream
  ASSERT_TRUE(events_.WaitFor(SimEvent::kChannelClosed, 1));
  EXPECT_THAT(events_.Texts(SimEvent::kChannelClosed),
              ElementsAre("closed by the client (1001 going)"));
}

TEST_F(SimVantleServerTest, ProtocolViolationsAreClosedWith1002) {
  // The first frame lacks the mask bit 0x80 in its second byte. The other two have it with an
  // all-zero mask, which leaves the payload unchanged; the last is a close with one byte, too
  // short for a code.
  struct Case {
    std::string frame;  // raw bytes
    std::string why;
  } cases[] = {
      {Bytes({0x81, 0x02, 'h', 'i'}), "unmasked client frame"},
      {Bytes({0x80, 0x80, 0, 0, 0, 0}), "continuation frame without a message"},
      {Bytes({0x88, 0x81, 0, 0, 0, 0, 0x03}), "malformed close frame"},
  };
  for (const Case& c : cases) {
    // Each case needs a channel of its own, since a violation ends it.
    auto client = OpenChannel();
    ASSERT_TRUE(client->Send(c.frame));
    const auto close = client->ReadFrame();
    ASSERT_TRUE(close) << c.why;
    EXPECT_EQ(close->first, ws::kClose);
    EXPECT_EQ(close->second, ClosePayload(1002, c.why));
    EXPECT_EQ(client->ReadFrame(), std::nullopt);
  }
  ASSERT_TRUE(events_.WaitFor(SimEvent::kChannelClosed, 3));
  EXPECT_THAT(events_.Texts(SimEvent::kChannelClosed).back(),
              "closed by the server: malformed close frame");
}

TEST_F(SimVantleServerTest, CloseChannelsSendsACloseAndWaitsForTheAnswer) {
  auto first = OpenChannel();
  auto second = OpenChannel();
  // Both channels must be registered before the close, or it could miss the second one.
  ASSERT_TRUE(events_.WaitFor(SimEvent::kChannelOpened, 2));
  server_->CloseChannels();
  for (RawClient* client : {first.get(), second.get()}) {
    const auto close = client->ReadFrame();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->first, ws::kClose);
    EXPECT_EQ(close->second, ClosePayload(1000, "closed by the simulator"));
    // Samples after the server's close are not reported.
    ASSERT_TRUE(client->SendFrame(0x81, "late\n"));
    // The client's answer completes the closing handshake, after which the server ends the stream.
    // The event then reads just "closed".
    ASSERT_TRUE(client->SendFrame(0x88, ClosePayload(1000, "")));
    EXPECT_EQ(client->ReadFrame(), std::nullopt);
  }
  ASSERT_TRUE(events_.WaitFor(SimEvent::kChannelClosed, 2));
  EXPECT_THAT(events_.Texts(SimEvent::kChannelClosed), ElementsAre("closed", "closed"));
  EXPECT_THAT(events_.Texts(SimEvent::kSample), ::testing::IsEmpty());
}

TEST_F(SimVantleServerTest, ChannelsCloseByThemselvesWhenAsked) {
  server_->Stop();
  SimVantleServer::Options options;
  // Long enough for the sample below to arrive before the server starts to close.
  options.close_channel_after = 300ms;
  StartServer(options);
  auto client = OpenChannel();
  ASSERT_TRUE(client->SendFrame(0x81, "before\n"));
  const auto close = client->ReadFrame();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->first, ws::kClose);
  // No answer to the close: the server gives up after a while.
  EXPECT_EQ(client->ReadFrame(), std::nullopt);
  ASSERT_TRUE(events_.WaitFor(SimEvent::kChannelClosed, 1));
  EXPECT_THAT(events_.Texts(SimEvent::kChannelClosed), ElementsAre("no answer to the close"));
  EXPECT_THAT(events_.Texts(SimEvent::kSample), ElementsAre("before"));
}

TEST_F(SimVantleServerTest, ChannelThatReadsNothingLeavesFramesUnread) {
  server_->Stop();
  SimVantleServer::Options options;
  options.read_channel = false;
  StartServer(options);
  auto client = OpenChannel();
  // On a channel that is read, this ping would bring a pong.
  ASSERT_TRUE(client->SendFrame(0x89, "ping"));
  ASSERT_TRUE(client->SendFrame(0x81, "unread\n"));
  // Neither a pong nor a sample comes while the channel is not read; the
  // stop below ends it.
  std::this_thread::sleep_for(300ms);
  // That nothing happens cannot be waited for as an event, hence the fixed pause before this
  // check.
  EXPECT_THAT(events_.Texts(SimEvent::kSample), ::testing::IsEmpty());
  server_->Stop();
  // A pong sent earlier would come out of the stream here before its end, so nullopt also shows
  // that none was sent.
  EXPECT_EQ(client->ReadFrame(), std::nullopt);
  EXPECT_THAT(events_.Texts(SimEvent::kChannelClosed), ElementsAre("server stopping"));
}

TEST_F(SimVantleServerTest, FinishedConnectionsDoNotCountAgainstTheLimit) {
  server_->Stop();
  SimVantleServer::Options options;
  // Far fewer than the uploads below. If a finished connection kept its place, the fourth upload
  // would already be turned away.
  options.max_connections = 3;
  StartServer(options);
  constexpr int kUploads = 20;
  for (int i = 0; i < kUploads; ++i) {
    RawClient client(server_->port());
    ASSERT_TRUE(client.Send(Post("/api/clients/uploadBasicInfo?token=t0k%26n", "{}")));
    ASSERT_THAT(client.ReadToEnd(), StartsWith("HTTP/1.1 200 OK\r\n")) << i;
  }
  // Read without a wait, so the test relies on each upload being reported before its connection
  // ends.
  EXPECT_EQ(events_.Texts(SimEvent::kUpload).size(), size_t{kUploads});
}

TEST_F(SimVantleServerTest, ConnectionsBeyondTheLimitAreClosed) {
  server_->Stop();
  SimVantleServer::Options options;
  options.max_connections = 1;
  StartServer(options);
  // Holds the only place until the end of the test, so it must stay in scope.
  auto open = OpenChannel();
  RawClient extra(server_->port());
  ASSERT_TRUE(extra.connected());
  // The result is ignored on purpose: the server may close the connection before or while this is
  // written.
  extra.Send(Post("/api/clients/uploadBasicInfo?token=t0k%26n", "{}"));
  // The connection is accepted and then closed without any HTTP answer, not even an error status.
  EXPECT_EQ(extra.ReadToEnd(), "");
  EXPECT_THAT(events_.Texts(SimEvent::kUpload), ::testing::IsEmpty());
}

}  // namespace
}  // namespace orvel::sim
