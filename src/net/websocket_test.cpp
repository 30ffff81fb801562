/*
 * Drives the client end of a WebSocket connection against a scriptable server on the loopback
 * address, and checks frames, timing and exact error texts. Where a test starts a server,
 * StartServer comes first: it fills the endpoint and options that the dial then uses, so a test
 * alters those only after that call. Connect keeps the client end in conn_ and returns the server
 * end, so frames can be sent from one and inspected at the other. Reads expected to block run in
 * BackgroundReader, whose destructor closes the connection. The transport tests run twice, over
 * TCP and over TLS.
 */
#include "net/websocket.h"

#include <netdb.h>
#include <openssl/ssl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fakes/refusing_port.h"
#include "fakes/scoped_env.h"
#include "fakes/silent_peer.h"
#include "fakes/wait_until.h"
#include "fakes/ws_test_server.h"
#include "net/name_lookup.h"
#include "net/tls.h"
#include "net/websocket_protocol.h"
#include "sim/test_certs.h"

namespace orvel {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;
using ::testing::Not;

// DialError searches errors for the token value in this target, so the two must change together.
// The upgrade test also expects the %2F to go out still escaped.
constexpr char kTarget[] = "/api/clients/report?a=1&token=s3cret%2Ftoken";

// A close frame starts with its code, high byte first: 1000 is 0x03E8 and becomes the bytes 03 E8.
std::string CloseFramePayload(uint16_t code) {
  return {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
}

// Reverses CloseFramePayload and ignores any reason after the code. A payload too short to hold a
// code gives 0, which is no valid close code and so matches no expectation.
uint16_t CloseCodeOf(const fakes::WsFrame& f) {
  if (f.payload.size() < 2) return 0;
  // The uint8_t casts matter where char is signed: for 1002 (03 EA) the low byte would otherwise
  // widen to a negative number and its set bits would overwrite the high byte.
  return static_cast<uint16_t>((static_cast<uint8_t>(f.payload[0]) << 8) |
                               static_cast<uint8_t>(f.payload[1]));
}

// Runs ReadMessage on its own thread until a read fails.
class BackgroundReader {
 public:
  // The thread starts while the members are still being initialised, so it may use only those
  // declared before done_, which are conn_ and messages_.
  explicit BackgroundReader(std::shared_ptr<WebSocketConn> conn)
      : conn_(std::move(conn)), done_(std::async(std::launch::async, [this] {
          // The error stays local to the thread and comes out through the future, so no lock is
          // needed to hand it over. The message count is read while the thread runs and is
          // therefore atomic.
          std::string err;
          while (conn_->ReadMessage(&err)) ++messages_;
          return err;
        })) {}
  ~BackgroundReader() {
    // Never leave the thread behind, whatever the test did.
    conn_->CloseTransport();
    // Once Wait has called get(), the future no longer has a state and waiting on it would be
    // undefined. In that case the thread's work has already ended.
    if (done_.valid()) done_.wait();
  }
  // The read error, or nullopt when the reader still runs after `timeout`.
  std::optional<std::string> Wait(milliseconds timeout) {
    // A future gives up its value only once, so the first successful wait stores it in result_ and
    // later calls return the stored copy.
    if (!result_ && done_.wait_for(timeout) == std::future_status::ready) result_ = done_.get();
    return result_;
  }
  int messages() const { return messages_.load(); }

 private:
  std::shared_ptr<WebSocketConn> conn_;
  std::atomic<int> messages_{0};
  // Keep this below conn_ and messages_: members are initialised in declaration order, and
  // initialising this one starts the thread that uses both.
  std::future<std::string> done_;
  std::optional<std::string> result_;
};

// Not derived from a gtest class itself, so that the plain and the parameterised suites can both
// inherit it next to their own gtest base.
class WebSocketFixture {
 protected:
  // Replaces any server from an earlier call and points endpoint_ at the new port. Options it does
  // not assign, such as origin, lookups and tls_sessions, keep what a test put there. A failed
  // ASSERT leaves only this method, not the calling test.
  void StartServer(bool tls, const fakes::WsServerBehavior& behavior = {}, int receive_buffer = 0) {
    // An existing certificate is kept, so a test can put its own in cert_ before the call, and
    // restarts within a test do not generate another.
    if (tls && !cert_) {
      std::string err;
      cert_ = sim::TestCert::Create(&err);
      ASSERT_TRUE(cert_) << err;
    }
    fakes::WsTestServer::Options options;
    options.tls_cert = tls ? cert_.get() : nullptr;
    // A small value makes a server that does not read fill up early, which the blocked-write tests
    // rely on.
    options.receive_buffer_bytes = receive_buffer;
    server_ = std::make_unique<fakes::WsTestServer>(options);
    server_->SetBehavior(behavior);
    std::string err;
    ASSERT_TRUE(server_->Start(&err)) << err;
    endpoint_.tls = tls;
    endpoint_.host = "127.0.0.1";
    endpoint_.port = server_->port();
    endpoint_.host_header = "127.0.0.1:" + std::to_string(server_->port());
    endpoint_.request_target = kTarget;
    options_.user_agent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) OrvelAgent/test";
    // The default test certificate is self-signed, so a TLS dial succeeds only with verification
    // off. Tests about verification must set this back to false after StartServer.
    options_.insecure = tls;
    options_.bounds.connect = options_.bounds.tls = options_.bounds.upgrade = seconds(5);
  }

  // Dials and returns the server's side of the new connection.
  std::shared_ptr<fakes::WsTestConnection> Connect() {
    std::string err;
    conn_ = WebSocketConn::Dial(endpoint_, options_, &err);
    EXPECT_TRUE(conn_) << err;
    // Connections are indexed from zero, so the newest is at count minus one. This lets a test
    // call Connect repeatedly on one server and get the matching peer each time.
    auto server_conn = server_->WaitForConnection(server_->ConnectionCount() - 1);
    EXPECT_TRUE(server_conn);
    // EXPECT does not stop the method, so the null check is needed before the pointer is used.
    // Callers get the null back and assert on it.
    if (server_conn) {
      EXPECT_TRUE(server_conn->WaitForUpgrade());
    }
    return server_conn;
  }

  // For dials that must fail. Besides returning the error for comparison, it checks in each such
  // test that the token from the request target has not ended up in the text.
  std::string DialError() {
    std::string err;
    auto conn = WebSocketConn::Dial(endpoint_, options_, &err);
    EXPECT_FALSE(conn);
    EXPECT_THAT(err, Not(HasSubstr("s3cret")));
    return err;
  }

  // Members are destroyed in reverse order: the client connection first, then the server, then the
  // certificate whose raw pointer StartServer gave to the server.
  std::unique_ptr<sim::TestCert> cert_;
  std::unique_ptr<fakes::WsTestServer> server_;
  WsEndpoint endpoint_;
  WsDialOptions options_;
  std::shared_ptr<WebSocketConn> conn_;
};

class WebSocketTest : public WebSocketFixture, public ::testing::Test {};

// The behaviours that must hold alike over TCP and over TLS.
class WebSocketTransportTest : public WebSocketFixture, public ::testing::TestWithParam<bool> {
 protected:
  // Gives each test a server with default behaviour. Tests that need another behaviour, or a fresh
  // server per case, call StartServer again with GetParam() to stay on the same transport.
  void SetUp() override { StartServer(GetParam()); }
};

// The parameter is the tls flag. The lambda names the runs, so a test shows up as, for example,
// Transports/WebSocketTransportTest.LargeMessageArrivesIntact/Tls instead of ending in an index.
INSTANTIATE_TEST_SUITE_P(Transports, WebSocketTransportTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Tcp"; });

// --- Handshake ------------------------------------------------------------

TEST_F(WebSocketTest, UpgradeRequestBytesAreExact) {
  StartServer(false);
  struct Case {
    std::optional<std::string> origin;
    std::string origin_line;
  };
  for (const Case& c : {Case{"https://10.0.0.5:8080", "Origin: https://10.0.0.5:8080\r\n"},
                        Case{std::nullopt, ""}}) {
    // With no origin set, the header line must be missing altogether, not present and blank.
    options_.origin = c.origin;
    auto server_conn = Connect();
    ASSERT_TRUE(server_conn);
    // The key differs on each dial, so it is cut out and replaced by a fixed word before the whole
    // request is compared byte for byte.
    const std::string key = server_conn->RequestHeader("Sec-WebSocket-Key").value_or("");
    std::string request = server_conn->Request();
    const size_t at = request.find(key);
    // An empty key would be found at position 0 and pass the next check, so it is ruled out
    // separately.
    ASSERT_FALSE(key.empty());
    ASSERT_NE(at, std::string::npos);
    request.replace(at, key.size(), "KEY");
    EXPECT_EQ(request,
              "GET /api/clients/report?a=1&token=s3cret%2Ftoken HTTP/1.1\r\n"
              "Host: 127.0.0.1:" +
                  std::to_string(server_->port()) +
                  "\r\n"
                  "User-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) OrvelAgent/test\r\n"
                  "Connection: Upgrade\r\n" +
                  c.origin_line +
                  "Sec-WebSocket-Key: KEY\r\n"
                  "Sec-WebSocket-Version: 13\r\n"
                  "Upgrade: websocket\r\n"
                  "\r\n");
    // The protocol asks for 16 bytes in base64: six groups of at most three bytes, four characters
    // each, give 24.
    EXPECT_EQ(key.size(), 24u);
  }
  // A new key for every attempt.
  EXPECT_NE(server_->WaitForConnection(0)->RequestHeader("Sec-WebSocket-Key"),
            server_->WaitForConnection(1)->RequestHeader("Sec-WebSocket-Key"));
}

TEST_F(WebSocketTest, HostHeaderIsTakenAsGiven) {
  StartServer(false);
  // Only the header changes. The dial still goes to endpoint_.host, which shows that the header
  // plays no part in choosing the address.
  endpoint_.host_header = "example.test";
  auto server_conn = Connect();
  ASSERT_TRUE(server_conn);
  EXPECT_EQ(server_conn->RequestHeader("Host"), "example.test");
}

TEST_F(WebSocketTest, RejectedUpgradesFail) {
  struct Case {
    const char* name;
    fakes::WsServerBehavior behavior;
    std::string error;
  };
  fakes::WsServerBehavior unauthorized;
  unauthorized.status = 401;
  fakes::WsServerBehavior not_found;
  not_found.status = 404;
  fakes::WsServerBehavior wrong_accept;
  // A constant cannot answer a key that is new for each dial, so the client has to compute the
  // expected value and compare.
  wrong_accept.accept_override = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
  fakes::WsServerBehavior extension;
  extension.extra_headers = "Sec-WebSocket-Extensions: permessage-deflate\r\n";
  fakes::WsServerBehavior subprotocol;
  subprotocol.extra_headers = "Sec-WebSocket-Protocol: chat\r\n";
  fakes::WsServerBehavior no_upgrade;
  // Dropping the standard headers lets a case list its own. The server fills in {accept}, so the
  // Upgrade header is the single thing wrong with this answer and the error can name it.
  no_upgrade.standard_headers = false;
  no_upgrade.extra_headers = "Connection: Upgrade\r\nSec-WebSocket-Accept: {accept}\r\n";
  const std::vector<Case> cases = {
      {"401", unauthorized, "websocket: bad handshake (status 401)"},
      {"404", not_found, "websocket: bad handshake (status 404)"},
      {"wrong accept", wrong_accept, "websocket: bad handshake (wrong Sec-WebSocket-Accept)"},
      {"extension", extension, "websocket: bad handshake (unrequested extension)"},
      {"subprotocol", subprotocol, "websocket: bad handshake (unrequested subprotocol)"},
      {"no upgrade header", no_upgrade, "websocket: bad handshake (missing Upgrade: websocket)"},
  };
  for (const Case& c : cases) {
    // A new server per case, so the connection under test is always index 0 below.
    StartServer(false, c.behavior);
    const std::string err = DialError();
    EXPECT_EQ(err, c.error) << c.name;
    EXPECT_THAT(err, Not(HasSubstr("refused by the test server"))) << c.name;
    // The client closed the connection it opened.
    auto server_conn = server_->WaitForConnection(0);
    ASSERT_TRUE(server_conn) << c.name;
    EXPECT_TRUE(server_conn->WaitForEnd()) << c.name;
  }
}

TEST_F(WebSocketTest, UpgradeHeadersAreReadAsCaseInsensitiveTokenLists) {
  fakes::WsServerBehavior b;
  b.standard_headers = false;
  // Differs from the usual answer in three ways that must not matter: lower-case header names, a
  // capitalised WebSocket, and Upgrade as the second entry of a list.
  b.extra_headers =
      "upgrade: WebSocket\r\nconnection: keep-alive, Upgrade\r\nsec-websocket-accept: {accept}\r\n";
  StartServer(false, b);
  ASSERT_TRUE(Connect());
}

TEST_F(WebSocketTest, RefusedConnection) {
  const fakes::RefusingPort refusing;
  ASSERT_NE(refusing.port(), 0);
  const auto port = static_cast<uint16_t>(refusing.port());
  // No server is started here, so the endpoint is filled in by hand and options_ keeps its
  // defaults.
  endpoint_ = WsEndpoint{false, "127.0.0.1", port, "127.0.0.1", kTarget};
  EXPECT_EQ(DialError(),
            "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
}

// Each step of an attempt ends at its own bound, however long the others may
// take: a name server that never answers holds the lookup, a listener whose
// accept queue is full leaves the SYN unanswered, a server that never speaks
// holds the TLS handshake or the upgrade answer.
TEST_F(WebSocketTest, EachStepOfAnAttemptEndsAtItsOwnBound) {
  struct Case {
    std::string name;
    bool tls;
    // A pointer to the member of WsDialBounds that this case shortens, so one loop can serve all
    // four steps.
    milliseconds WsDialBounds::*step;
    std::string error;  // "PORT" stands for the server's port
  };
  const std::vector<Case> cases = {
      {"name lookup", false, &WsDialBounds::lookup,
       "dial tcp: lookup silent.example.test: i/o timeout"},
      {"tcp connect", false, &WsDialBounds::connect, "dial tcp 127.0.0.1:PORT: i/o timeout"},
      {"tls handshake", true, &WsDialBounds::tls, "tls: handshake: i/o timeout"},
      {"upgrade answer", false, &WsDialBounds::upgrade, "websocket: handshake: read: i/o timeout"},
  };
  fakes::WsServerBehavior silent;
  silent.answer_upgrade = false;
  for (const Case& c : cases) {
    StartServer(false, silent);  // a TLS client gets no handshake from it either
    endpoint_.tls = c.tls;
    options_.insecure = true;
    std::optional<fakes::SilentPeer> full;
    // Its lookups wait for the end of the case, then fail.
    std::promise<void> name_servers;
    // A shared_future can be copied, so the lambda holding it can be copied too, and several
    // lookups can wait on the one promise.
    options_.lookups = std::make_shared<NameLookups>(
        [silence = name_servers.get_future().share()](const std::string&, uint16_t) {
          silence.wait();
          return LookupAnswer{EAI_AGAIN, 0, {}};
        });
    // StartServer resets host and port on each pass, so these changes do not carry over into the
    // next case.
    if (c.step == &WsDialBounds::lookup) {
      endpoint_.host = "silent.example.test";
    } else if (c.step == &WsDialBounds::connect) {
      full.emplace(fakes::SilentPeer::Mode::kSynUnanswered);
      ASSERT_NE(full->port(), 0);
      endpoint_.port = full->port();
    }
    // With the other steps at 60 s, ending within 10 s is possible only if the shortened bound is
    // the one that applied. A bound charged to the wrong step would show as a slow dial or another
    // error.
    options_.bounds.lookup = options_.bounds.connect = options_.bounds.tls =
        options_.bounds.upgrade = seconds(60);
    // Selects the field through the case's pointer: for the "tcp connect" case this is the same as
    // setting options_.bounds.connect.
    options_.bounds.*c.step = milliseconds(300);
    std::string expected = c.error;
    // The port is known only now, after the connect case may have swapped in the port of the
    // silent peer.
    if (const size_t at = expected.find("PORT"); at != std::string::npos) {
      expected.replace(at, 4, std::to_string(endpoint_.port));
    }
    const auto start = Clock::now();
    EXPECT_EQ(DialError(), expected) << c.name;
    EXPECT_LT(Clock::now() - start, seconds(10)) << c.name;
    // The dial has given up on the lookup, but the lookup itself still waits on this promise.
    // Releasing it and waiting for the count to reach zero keeps it from running on into the next
    // case.
    name_servers.set_value();
    EXPECT_TRUE(fakes::WaitUntil([&] { return options_.lookups->InFlight() == 0; })) << c.name;
  }
}

TEST_F(WebSocketTest, FramesSentRightAfterTheUpgradeAreKept) {
  fakes::WsServerBehavior b;
  // A ping and a text message in the same write as the 101 answer.
  b.after_upgrade = std::string("\x89\x05") + "early" + "\x81\x02" + "hi";
  StartServer(false, b);
  auto server_conn = Connect();
  ASSERT_TRUE(server_conn);
  std::string err;
  // One read is enough for both frames: it answers the ping on its way to the text message. Were
  // bytes read along with the upgrade answer dropped, it would find nothing.
  ASSERT_TRUE(conn_->ReadMessage(&err)) << err;
  ASSERT_TRUE(server_conn->WaitForFrames(1));
  const fakes::WsFrame pong = server_conn->Frames()[0];
  EXPECT_EQ(pong.opcode, ws::kPong);
  EXPECT_EQ(pong.payload, "early");
}

// --- TLS ------------------------------------------------------------------

TEST_F(WebSocketTest, TlsCertificateIsVerifiedUnlessInsecure) {
  StartServer(true);
  // StartServer(true) has just turned verification off, so this has to come after it.
  options_.insecure = false;
  EXPECT_EQ(DialError(), "tls: failed to verify certificate: self-signed certificate");

  options_.insecure = true;
  auto server_conn = Connect();
  ASSERT_TRUE(server_conn);
  std::string err;
  ASSERT_TRUE(conn_->WriteText("over tls", &err)) << err;
  ASSERT_TRUE(server_conn->WaitForMessages(1));
  EXPECT_EQ(server_conn->Messages()[0].payload, "over tls");
}

// The channel's own TLS judges names and dates as the HTTP client does: a
// name only in the common name is refused, and a refusal for the
// certificate's dates is told apart.
TEST_F(WebSocketTest, TlsNamesAndDatesAreChecked) {
  const sim::TestCertNames only_common_name = sim::OnlyCommonName("127.0.0.1");
  sim::TestCertNames expired;
  // Both offsets are negative, so the validity period lies wholly in the past.
  expired.not_before = -7200;
  expired.not_after = -60;
  const struct {
    std::string name;
    sim::TestCertNames names;
    std::string error;
    bool dates;
  } cases[] = {
      {"named in its subject alternative names", {}, "", false},
      {"named only in its common name", only_common_name,
       std::string("tls: failed to verify certificate: ") + kNoSubjectAltNameText, false},
      {"expired", expired, "tls: failed to verify certificate: certificate has expired", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string err;
    // Must precede StartServer, which creates a certificate only if cert_ is empty.
    cert_ = sim::TestCert::Create(c.names, &err);  // self-signed: its own root
    ASSERT_TRUE(cert_) << err;
    // OpenSSL takes its default trusted roots from this variable. With the certificate trusted,
    // the name or the dates are the only reason left to refuse it. The setting ends with the loop
    // pass.
    const fakes::ScopedEnv trust({{"SSL_CERT_FILE", cert_->cert_path()}});
    StartServer(true);
    options_.insecure = false;
    PeerFailure failure;
    // Starts at the opposite of the expected value, so the check below passes only if Dial writes
    // the flag. That includes the successful case, where it must be reset to false.
    failure.certificate_dates = !c.dates;
    auto conn = WebSocketConn::Dial(endpoint_, options_, &err, &failure);
    EXPECT_EQ(conn == nullptr, !c.error.empty()) << err;
    if (!c.error.empty()) {
      EXPECT_EQ(err, c.error);
      EXPECT_EQ(failure.kind, PeerFailureKind::kCertificate);
    }
    EXPECT_EQ(failure.certificate_dates, c.dates);
  }
}

TEST_F(WebSocketTest, TlsReconnectsResumeTheLastSession) {
  StartServer(true);
  // The cache lives in options_, so each dial in the loop can offer the session that an earlier
  // connection left in it.
  options_.tls_sessions = std::make_shared<TlsSessionCache>();
  for (int i = 0; i < 3; ++i) {
    auto server_conn = Connect();
    ASSERT_TRUE(server_conn);
    // The first dial finds the cache empty and makes a full handshake; those with i = 1 and i = 2
    // resume.
    EXPECT_EQ(conn_->TlsSessionReused(), i > 0) << i;
    // TLS 1.3 hands out sessions after the handshake: reading takes them in.
    ASSERT_TRUE(server_conn->SendText("hello"));
    std::string err;
    ASSERT_TRUE(conn_->ReadMessage(&err)) << err;
    ASSERT_TRUE(conn_->WriteText("resumed", &err)) << err;
    ASSERT_TRUE(server_conn->WaitForMessages(1));
    EXPECT_EQ(server_conn->Messages()[0].payload, "resumed");
    conn_->CloseTransport();
  }
  // Without a cache every connection makes a full handshake.
  options_.tls_sessions = nullptr;
  for (int i = 0; i < 2; ++i) {
    auto server_conn = Connect();
    ASSERT_TRUE(server_conn);
    ASSERT_TRUE(server_conn->SendText("hello"));
    std::string err;
    ASSERT_TRUE(conn_->ReadMessage(&err)) << err;
    EXPECT_FALSE(conn_->TlsSessionReused()) << i;
    conn_->CloseTransport();
  }
}

TEST_F(WebSocketTest, TlsVerificationChecksTheAddress) {
  StartServer(true);
  options_.insecure = false;
  {
    // Trusted, and naming 127.0.0.1: accepted.
    const fakes::ScopedEnv trusted({{"SSL_CERT_FILE", cert_->cert_path()}});
    ASSERT_TRUE(Connect());
  }
  std::string err;
  sim::TestCertNames other;
  other.dns = {"other.test"};
  other.ips = {"127.0.0.2"};
  auto other_cert = sim::TestCert::Create(other, &err);
  ASSERT_TRUE(other_cert) << err;
  fakes::WsTestServer::Options server_options;
  server_options.tls_cert = other_cert.get();
  server_ = std::make_unique<fakes::WsTestServer>(server_options);
  ASSERT_TRUE(server_->Start(&err)) << err;
  // The Host header keeps the old port, which has no effect: the dial fails during TLS, before a
  // request is sent.
  endpoint_.port = server_->port();
  const fakes::ScopedEnv trusted({{"SSL_CERT_FILE", other_cert->cert_path()}});
  EXPECT_EQ(DialError(), "tls: failed to verify certificate: IP address mismatch");
}

TEST_F(WebSocketTest, ServerOfferingNothingNewerThanTls11IsRefused) {
  std::string err;
  sim::TestCertNames rsa;
  rsa.rsa_key = true;
  auto rsa_cert = sim::TestCert::Create(rsa, &err);
  ASSERT_TRUE(rsa_cert) << err;
  StartServer(true);  // the client's settings
  // The two passes differ only in the highest version the server offers. The TLS 1.2 pass shows
  // that certificate and settings are acceptable, so the refusal in the other comes from the
  // version.
  for (const int max_version : {TLS1_1_VERSION, TLS1_2_VERSION}) {
    fakes::WsTestServer::Options server_options;
    server_options.tls_cert = rsa_cert.get();
    server_options.max_tls_version = max_version;
    server_ = std::make_unique<fakes::WsTestServer>(server_options);
    ASSERT_TRUE(server_->Start(&err)) << err;
    endpoint_.port = server_->port();
    endpoint_.host_header = "127.0.0.1:" + std::to_string(server_->port());
    if (max_version == TLS1_2_VERSION) {
      EXPECT_TRUE(Connect());
    } else {
      EXPECT_THAT(DialError(), HasSubstr("tls: "));
    }
  }
}

// --- Writing --------------------------------------------------------------

TEST_P(WebSocketTransportTest, TextMessagesAreCutIntoMaskedFramesOf4096Bytes) {
  struct Case {
    size_t size;
    std::vector<size_t> frames;
  };
  // The sizes sit on the edges. An empty message still takes one frame, 4097 spills a single byte
  // into a second, and 8192 ends exactly on a frame with no empty one after it. 10000 splits into
  // 4096 + 4096 + 1808.
  const std::vector<Case> cases = {
      {0, {0}},
      {1, {1}},
      {125, {125}},
      {126, {126}},
      {4096, {4096}},
      {4097, {4096, 1}},
      {5000, {4096, 904}},
      {8192, {4096, 4096}},
      {10000, {4096, 4096, 1808}},
  };
  auto server_conn = Connect();
  ASSERT_TRUE(server_conn);
  // The server's list of frames grows over the whole connection, so this is the index where the
  // current case begins.
  size_t seen = 0;
  for (const Case& c : cases) {
    std::string payload(c.size, '\0');
    // The letters repeat every 26 bytes, which does not divide 4096: the first frame starts with
    // 'a' and the second with 'u', so swapped or repeated frames change the joined text.
    for (size_t i = 0; i < c.size; ++i) payload[i] = static_cast<char>('a' + (i * 7) % 26);
    if (!payload.empty()) payload.back() = '\n';
    std::string err;
    conn_->SetWriteDeadline(Clock::now() + seconds(10));
    ASSERT_TRUE(conn_->WriteText(payload, &err)) << err;
    ASSERT_TRUE(server_conn->WaitForFrames(seen + c.frames.size())) << c.size;
    const std::vector<fakes::WsFrame> all = server_conn->Frames();
    ASSERT_EQ(all.size(), seen + c.frames.size()) << c.size;
    std::string joined;
    for (size_t i = 0; i < c.frames.size(); ++i) {
      const fakes::WsFrame& f = all[seen + i];
      const bool last = i + 1 == c.frames.size();
      // Only the first frame carries the message type; the rest are continuations, and only the
      // last has FIN set.
      EXPECT_EQ(f.opcode, i == 0 ? ws::kText : ws::kContinuation) << c.size << " #" << i;
      EXPECT_EQ(f.fin, last) << c.size << " #" << i;
      EXPECT_EQ(f.rsv, 0) << c.size;
      EXPECT_TRUE(f.masked) << c.size;
      EXPECT_EQ(f.payload.size(), c.frames[i]) << c.size << " #" << i;
      // Lengths up to 125 fit into the basic header. From 126 on, two extra length bytes follow,
      // which is why 125 and 126 are both among the sizes.
      EXPECT_EQ(f.length_bytes, f.payload.size() <= 125 ? 0 : 2) << c.size;
      joined += f.payload;
    }
    EXPECT_EQ(joined, payload) << c.size;
    seen += c.frames.size();
  }
}

TEST_P(WebSocketTransportTest, EveryFrameHasItsOwnMask) {
  auto server_conn = Connect();
  ASSERT_TRUE(server_conn);
  std::string err;
  ASSERT_TRUE(conn_->WriteText(std::string(10 * 4096, 'm'), &err)) << err;
  ASSERT_TRUE(server_conn->WaitForFrames(10));
  std::set<std::vector<uint8_t>> masks;
  for (const fakes::WsFrame& f : server_conn->Frames()) masks.insert({f.mask, f.mask + 4});
  EXPECT_GE(masks.size(), 9u);  // ten random keys; a repeat is a 1 in 10^8 chance
}

TEST_P(WebSocketTransportTest, LargeMessageArrivesIntact) {
  auto server_conn = Connect();
  ASSERT_TRUE(server_conn);
  // 3 MiB is 768 full frames, and the 17 bytes over make a short last one.
  std::string payload(3 * 1024 * 1024 + 17, '\0');
  // The pattern repeats every 251 bytes and so never lines up with the frames: the second starts
  // with byte 189, not 0. Many of these bytes are not valid UTF-8, so the write has to pass them
  // through unchanged.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 131 % 251);
  std::string err;
  conn_->SetWriteDeadline(Clock::now() + seconds(30));
  ASSERT_TRUE(conn_->WriteText(payload, &err)) << err;
  ASSERT_TRUE(server_conn->WaitForMessages(1, seconds(30)));
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print megabytes on a mismatch.
  EXPECT_TRUE(server_conn->Messages()[0].payload == payload);
}

// A server that stops reading: the write times out at its deadline, and the
// connection is unusable for writing from then on.
TEST_P(WebSocketTransportTest, WriteFailsAtItsDeadlineAndStaysFailed) {
  fakes::WsServerBehavior deaf;
  deaf.read_frames = false;
  // Replaces the server from SetUp. The small receive buffer and the 64 MiB message together
  // ensure that the socket buffers cannot take in the whole write.
  StartServer(GetParam(), deaf, 4096);
  ASSERT_TRUE(Connect());
  const std::string big(64 * 1024 * 1024, 'w');
  const auto deadline = Clock::now() + milliseconds(300);
  conn_->SetWriteDeadline(deadline);
  std::string err;
  EXPECT_FALSE(conn_->WriteText(big, &err));
  EXPECT_EQ(err, "write: i/o timeout");
  EXPECT_GE(Clock::now(), deadline);
  EXPECT_LT(Clock::now() - deadline, seconds(5));

  // A new deadline must not revive the write side: part of a frame may already be out, and
  // anything sent after it would be read as the rest of that frame. The second write fails at once
  // with the first error instead of using its 30 s.
  conn_->SetWriteDeadline(Clock::now() + seconds(30));
  const auto start = Clock::now();
  std::string again;
  EXPECT_FALSE(conn_->WriteText("{}\n", &again));
  EXPECT_EQ(again, "write: i/o timeout");
  EXPECT_LT(Clock::now() - start, seconds(1));
}

TEST_P(WebSocketTransportTest, PassedDeadlineFailsBeforeWriting) {
  auto server_conn = Connect();
  ASSERT_TRUE(server_conn);
  conn_->SetWriteDeadline(Clock::now() - milliseconds(1));
  std::string err;
  EXPECT_FALSE(conn_->WriteText("late", &err));
  EXPECT_EQ(err, "write: i/o timeout");
  // The failed write side fails the next pong, and so the read.
  ASSERT_TRUE(server_conn->SendPing("p"));
  EXPECT_FALSE(conn_->ReadMessage(&err));
  EXPECT_EQ(err, "write: i/o timeout");
  // Neither the late message nor a pong reached the server.
  EXPECT_FALSE(server_conn->WaitForFrames(1, milliseconds(200)));
}

// --- Reading --------------------------------------------------------------

TEST_P(WebSocketTransportTest, PingsAreAnsweredWithTheSamePayload) {
  auto server_conn = Connect();
  ASSERT_TRUE(server_conn);
  // 125 bytes is the largest payload a control frame may carry. The values run from 255 down to
  // 131, so the echo has to treat them as raw bytes.
  std::string binary(125, '\0');
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(255 - i);
  const std::vector<std::string> pings = {"\x01\x02\x03\x04", "", binary};
  for (const std::string& p : pings) ASSERT_TRUE(server_conn->SendPing(p));
  // 0x8A is a final pong that nobody asked for. It must neither end the read nor draw an answer,
  // which the exact frame count below confirms.
  ASSERT_TRUE(server_conn->SendFrame(0x8A, "unsolicited pong"));
  ASSERT_TRUE(server_conn->SendText("after"));
  std::string err;
  // This single read works through three pings and the stray pong before it returns at the text
  // message.
  ASSERT_TRUE(conn_->ReadMessage(&err)) << err;
  ASSERT_TRUE(server_conn->WaitForFrames(pings.size()));
  const std::vector<fakes::WsFrame> frames = server_conn->Frames();
  ASSERT_EQ(frames.size(), pings.size());
  for (size_t i = 0; i < pings.size(); ++i) {
    EXPECT_EQ(frames[i].opcode, ws::kPong);
    EXPECT_TRUE(frames[i].fin);
    EXPECT_TRUE(frames[i].masked);
    EXPECT_EQ(frames[i].payload, pings[i]);
  }
}

TEST_P(WebSocketTransportTest, MessagesOfEveryShapeAreReadWhole) {
  auto server_conn = Connect();
  ASSERT_TRUE(server_conn);
  ASSERT_TRUE(server_conn->SendText("one"));
  // 70000 is above 65535, the most a two-byte length can express, so the eight-byte form is used.
  ASSERT_TRUE(server_conn->SendFrame(0x82, std::string(70000, 'b')));  // binary, 64-bit length
  ASSERT_TRUE(server_conn->SendFrame(0x01, "frag-"));                  // text, FIN clear
  ASSERT_TRUE(server_conn->SendPing("mid"));                           // between fragments
  ASSERT_TRUE(server_conn->SendFrame(0x00, std::string(300, 'c')));    // continuation
  ASSERT_TRUE(server_conn->SendFrame(0x80, "end"));                    // last fragment
  ASSERT_TRUE(server_conn->SendText(""));
  std::string err;
  // Four messages come out of seven frames: "one", the binary one, the three fragments joined, and
  // the empty text. The ping between the fragments is answered without counting as a message or
  // breaking the fragmented one.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(conn_->ReadMessage(&err)) << i << ": " << err;
  ASSERT_TRUE(server_conn->WaitForFrames(1));
  EXPECT_EQ(server_conn->Frames()[0].payload, "mid");
  // Nothing more to read: the next read waits until the server sends again.
  BackgroundReader reader(conn_);
  EXPECT_FALSE(reader.Wait(milliseconds(200)));
  ASSERT_TRUE(server_conn->SendText("last"));
  EXPECT_TRUE(fakes::WaitUntil([&] { return reader.messages() == 1; }));
}

TEST_P(WebSocketTransportTest, ServerCloseIsEchoedAndReported) {
  struct Case {
    std::optional<uint16_t> code;
    std::string reason;
    std::string error;
    std::string echoed;
  };
  // The echo repeats the code but not the reason. Code 1005 stands for a close frame without a
  // code and may not itself be sent, so the reply to that case is empty as well.
  const std::vector<Case> cases = {
      {1000, "bye", "websocket: close 1000 (normal): bye", CloseFramePayload(1000)},
      {1001, "", "websocket: close 1001 (going away)", CloseFramePayload(1001)},
      {4000, "app says no", "websocket: close 4000: app says no", CloseFramePayload(4000)},
      {std::nullopt, "", "websocket: close 1005 (no status)", ""},
  };
  for (const Case& c : cases) {
    StartServer(GetParam());
    auto server_conn = Connect();
    ASSERT_TRUE(server_conn);
    ASSERT_TRUE(server_conn->SendClose(c.code, c.reason));
    std::string err;
    EXPECT_FALSE(conn_->ReadMessage(&err));
    EXPECT_EQ(err, c.error);
    ASSERT_TRUE(server_conn->WaitForFrames(1));
    const fakes::WsFrame reply = server_conn->Frames()[0];
    EXPECT_EQ(reply.opcode, ws::kClose);
    EXPECT_TRUE(reply.masked);
    EXPECT_EQ(reply.payload, c.echoed);
    // Reads after that fail the same way without touching the network.
    std::string again;
    EXPECT_FALSE(conn_->ReadMessage(&again));
    EXPECT_EQ(again, c.error);
  }
}

TEST_P(WebSocketTransportTest, ProtocolViolationsAreAnsweredWithClose1002) {
  struct Case {
    const char* name;
    std::string bytes;  // raw frames from the server
    std::string error;
  };
  // Builds an unmasked frame with a one-byte length, so it suits payloads of up to 125 bytes.
  // Cases that need a mask or a longer length form spell out their bytes.
  const auto frame = [](uint8_t b0, const std::string& payload) {
    return std::string(1, static_cast<char>(b0)) + static_cast<char>(payload.size()) + payload;
  };
  // Literals containing zero bytes are given an explicit length, since std::string would otherwise
  // stop at the first zero. In "long ping", 0x7E announces a two-byte length and 00 7E is 126, one
  // more than a control frame may hold. In "masked", the four bytes after the length are the mask,
  // and the payload decodes to "hi".
  const std::vector<Case> cases = {
      {"masked", std::string("\x81\x82\x01\x02\x03\x04\x69\x6b", 8),
       "websocket: protocol error: masked frame from server"},
      {"rsv1", frame(0xC1, "x"), "websocket: protocol error: reserved bits set"},
      {"rsv3", frame(0x91, "x"), "websocket: protocol error: reserved bits set"},
      {"opcode 3", frame(0x83, ""), "websocket: protocol error: unknown opcode 3"},
      {"opcode 11", frame(0x8B, ""), "websocket: protocol error: unknown opcode 11"},
      {"long ping", std::string("\x89\x7E\x00\x7E", 4) + std::string(126, 'p'),
       "websocket: protocol error: control frame too long"},
      {"fragmented ping", frame(0x09, "p"), "websocket: protocol error: fragmented control frame"},
      {"lone continuation", frame(0x80, "c"),
       "websocket: protocol error: continuation frame without a message"},
      {"text inside fragments", frame(0x01, "a") + frame(0x81, "b"),
       "websocket: protocol error: new message inside a fragmented message"},
      {"close code 1005", frame(0x88, CloseFramePayload(1005)),
       "websocket: protocol error: invalid close code 1005"},
      {"close code 999", frame(0x88, CloseFramePayload(999)),
       "websocket: protocol error: invalid close code 999"},
      {"close code 2000", frame(0x88, CloseFramePayload(2000) + "x"),
       "websocket: protocol error: invalid close code 2000"},
      {"close reason not utf-8", frame(0x88, CloseFramePayload(1000) + "\xC3\x28"),
       "websocket: protocol error: close reason not UTF-8"},
      {"one-byte close", frame(0x88, "\x03"), "websocket: protocol error: close frame of 1 byte"},
      {"length with top bit", std::string("\x82\x7F\x80\x00\x00\x00\x00\x00\x00\x01", 10),
       "websocket: protocol error: invalid payload length"},
  };
  for (const Case& c : cases) {
    // A violation ends the connection for good, so each case needs its own.
    StartServer(GetParam());
    auto server_conn = Connect();
    ASSERT_TRUE(server_conn) << c.name;
    ASSERT_TRUE(server_conn->SendRaw(c.bytes)) << c.name;
    std::string err;
    EXPECT_FALSE(conn_->ReadMessage(&err)) << c.name;
    EXPECT_EQ(err, c.error) << c.name;
    ASSERT_TRUE(server_conn->WaitForFrames(1)) << c.name;
    const fakes::WsFrame reply = server_conn->Frames().back();
    EXPECT_EQ(reply.opcode, ws::kClose) << c.name;
    EXPECT_EQ(CloseCodeOf(reply), 1002) << c.name;
    EXPECT_GT(reply.payload.size(), 2u) << c.name;  // with a reason
    // The two code bytes count towards the limit of 125, which leaves at most 123 for the reason.
    EXPECT_LE(reply.payload.size(), ws::kMaxControlPayload) << c.name;
    std::string again;
    EXPECT_FALSE(conn_->ReadMessage(&again));
    EXPECT_EQ(again, c.error) << c.name;
  }
}

TEST_P(WebSocketTransportTest, DroppedConnectionFailsTheRead) {
  auto server_conn = Connect();
  ASSERT_TRUE(server_conn);
  ASSERT_TRUE(server_conn->SendText("whole"));
  // 0x7E promises two length bytes and only one follows, so the connection ends inside a header.
  // That must read as an unexpected EOF, unlike the plain EOF below, where it ends between frames.
  ASSERT_TRUE(server_conn->SendRaw(std::string("\x81\x7E\x01", 3)));  // header cut short
  server_conn->DropTcp();
  std::string err;
  // The message that arrived whole before the drop is still delivered; only the read after it
  // fails.
  ASSERT_TRUE(conn_->ReadMessage(&err)) << err;
  EXPECT_FALSE(conn_->ReadMessage(&err));
  EXPECT_EQ(err, "unexpected EOF");

  StartServer(GetParam());
  server_conn = Connect();
  ASSERT_TRUE(server_conn);
  server_conn->DropTcp();
  EXPECT_FALSE(conn_->ReadMessage(&err));
  EXPECT_EQ(err, "EOF");
}

// A 64 MiB message is consumed while holding no more than a small buffer.
TEST_P(WebSocketTransportTest, HugeMessageIsDiscardedWithoutBeingHeld) {
  constexpr uint64_t kSize = 64ull << 20;
  auto server_conn = Connect();
  ASSERT_TRUE(server_conn);
  // Forget the peak so far; the kernel then tracks it from here.
  std::ofstream("/proc/self/clear_refs") << "5";
  // Returns the highest resident memory of the process so far, in KiB. Cutting off the six
  // characters of "VmHWM:" leaves the number, and stol skips the blanks before it and stops at the
  // unit. Without such a line the result is -1, which the assertion below turns into a failure.
  const auto peak_kib = [] {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1L;
  };
  const long before = peak_kib();
  ASSERT_GT(before, 0);
  // Sending needs its own thread: 64 MiB does not fit into the socket buffers, so the sender can
  // finish only while the read below drains them.
  auto sent = std::async(std::launch::async, [&] {
    const bool ok = server_conn->StreamText(kSize) && server_conn->SendPing("after");
    return ok;
  });
  std::string err;
  EXPECT_TRUE(conn_->ReadMessage(&err)) << err;
  ASSERT_EQ(sent.wait_for(seconds(60)), std::future_status::ready);
  EXPECT_TRUE(sent.get());
  // Still in step with the stream: the ping after it is answered.
  BackgroundReader reader(conn_);
  ASSERT_TRUE(server_conn->WaitForFrames(1));
  EXPECT_EQ(server_conn->Frames()[0].payload, "after");
  // The allowance of 24 MiB is well below the 64 MiB message, so a client that kept the whole
  // payload would exceed it.
  EXPECT_LT(peak_kib() - before, 24 * 1024) << "peak memory grew by the message";
}

// --- Closing from another thread ----------------------------------------------

TEST_P(WebSocketTransportTest, CloseTransportEndsABlockedRead) {
  auto server_conn = Connect();
  ASSERT_TRUE(server_conn);
  BackgroundReader reader(conn_);
  EXPECT_FALSE(reader.Wait(milliseconds(200)));  // blocked: nothing to read
  conn_->CloseTransport();
  // The error names the local close, which tells it apart from the EOF of a connection dropped by
  // the server.
  const std::optional<std::string> err = reader.Wait(seconds(1));
  ASSERT_TRUE(err) << "read still blocked";
  EXPECT_EQ(*err, "read: use of closed network connection");
  // The server sees the connection end, and writing fails from now on.
  EXPECT_TRUE(server_conn->WaitForEnd());
  std::string write_err;
  EXPECT_FALSE(conn_->WriteText("x", &write_err));
  EXPECT_EQ(write_err, "write: use of closed network connection");
}

TEST_P(WebSocketTransportTest, CloseTransportDoesNotWaitForABlockedWriter) {
  fakes::WsServerBehavior deaf;
  deaf.read_frames = false;
  StartServer(GetParam(), deaf, 4096);
  auto server_conn = Connect();
  ASSERT_TRUE(server_conn);
  // Built first: a large allocation alone can take seconds under a sanitizer.
  const std::string big(64 * 1024 * 1024, 'w');
  // Long enough that the deadline cannot be what ends the write; only the close can.
  conn_->SetWriteDeadline(Clock::now() + seconds(60));
  auto writer = std::async(std::launch::async, [&] {
    std::string err;
    conn_->WriteText(big, &err);
    return err;
  });
  // Bytes at the server show the write under way; all of it cannot fit.
  EXPECT_TRUE(fakes::WaitUntil([&] { return server_conn->UnreadBytes() > 0; }, seconds(30)));
  EXPECT_EQ(writer.wait_for(milliseconds(0)), std::future_status::timeout);
  const auto start = Clock::now();
  conn_->CloseTransport();
  // Bounds far below the 60 s deadline, yet generous for a busy machine.
  EXPECT_LT(Clock::now() - start, seconds(10));
  ASSERT_EQ(writer.wait_for(seconds(15)), std::future_status::ready);
  // The text shows which event ended the write: had the deadline done it, this would be an i/o
  // timeout.
  EXPECT_EQ(writer.get(), "write: use of closed network connection");
}

// While a sample write holds the connection, a pong waits at most a second
// and is then dropped; once the write has failed, a ping fails the read.
TEST_P(WebSocketTransportTest, PongGivesWayToABlockedWriteThenFailsWithIt) {
  fakes::WsServerBehavior deaf;
  deaf.read_frames = false;
  StartServer(GetParam(), deaf, 4096);
  auto server_conn = Connect();
  ASSERT_TRUE(server_conn);
  std::atomic<bool> writer_done{false};
  const std::string big(64 * 1024 * 1024, 'w');
  // Must be longer than the second a pong may wait, so that the read returns while the write is
  // still blocked, yet short enough for the test to see the write fail.
  conn_->SetWriteDeadline(Clock::now() + seconds(4));
  auto writer = std::async(std::launch::async, [&] {
    std::string err;
    conn_->WriteText(big, &err);
    writer_done = true;
    return err;
  });
  ASSERT_TRUE(fakes::WaitUntil([&] { return server_conn->UnreadBytes() > 0; }, seconds(4)));
  ASSERT_TRUE(server_conn->SendPing("while blocked"));
  // The text follows the ping, so the read reaches it only after it has dealt with the pong. Its
  // success shows that a dropped pong is not an error.
  ASSERT_TRUE(server_conn->SendText("next"));
  std::string err;
  EXPECT_TRUE(conn_->ReadMessage(&err)) << err;
  // The flag is set after WriteText returns, so false here means that the read came back before
  // the write had ended.
  EXPECT_FALSE(writer_done.load()) << "the pong waited for the whole write";

  ASSERT_EQ(writer.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_EQ(writer.get(), "write: i/o timeout");
  // Now the write side has failed for good. The pong is not dropped quietly this time: the stored
  // write error becomes the error of the read.
  ASSERT_TRUE(server_conn->SendPing("after the failure"));
  EXPECT_FALSE(conn_->ReadMessage(&err));
  EXPECT_EQ(err, "write: i/o timeout");
}

}  // namespace
}  // namespace orvel
