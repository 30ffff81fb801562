// Our client against a server nobody here wrote: python3-websockets, run as
// a child process on 127.0.0.1.
#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "fakes/child_process.h"
#include "net/websocket.h"
#include "platform/ascii.h"

namespace orvel {
namespace {

using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// The server reads `count` text messages, reporting each one's length and
// SHA-256, and pings after each, reporting the pong; then sends one message
// and closes with 1000 "done", reporting the client's close code.
constexpr char kServerScript[] = R"py(
import asyncio, hashlib, sys
import websockets

COUNT = int(sys.argv[1])

async def handler(ws):
    try:
        for i in range(COUNT):
            msg = await asyncio.wait_for(ws.recv(), 20)
            kind = "text" if isinstance(msg, str) else "binary"
            data = msg.encode() if isinstance(msg, str) else msg
            print("msg", kind, len(data), hashlib.sha256(data).hexdigest(), flush=True)
            waiter = await ws.ping(b"ping-%d-" % i + bytes(range(0x80, 0xF0)))
            await asyncio.wait_for(waiter, 20)
            print("pong", i, flush=True)
        await ws.send("from python")
        await ws.close(1000, "done")
        print("closed", ws.close_code, flush=True)
    except Exception as e:
        print("error", type(e).__name__, e, flush=True)

async def main():
    async with websockets.serve(handler, "127.0.0.1", 0, ping_interval=None) as server:
        print("port", server.sockets[0].getsockname()[1], flush=True)
        await asyncio.sleep(60)

asyncio.run(main())
)py";

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  std::string hex;
  for (unsigned char b : digest) AppendHexByte(b, &hex);
  return hex;
}

TEST(WebSocketPythonPeerTest, MessagesArriveIntactAndPingsAreAnswered) {
  // 10000 bytes of two-, three- and four-byte characters: the 4096-byte
  // frames cut through characters, which the peer must join again.
  std::string big;
  const std::string pieces[] = {"\xC3\xA9", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80", "a"};
  for (size_t i = 0; big.size() < 10000; ++i) big += pieces[i % 4];
  big.resize(10000 - 1);
  while (big.size() < 10000) big.push_back('z');
  ASSERT_EQ(big.size(), 10000u);
  const std::vector<std::string> messages = {"{\"cpu\":1.5}\n", big, std::string(4096, 'q'), ""};

  fakes::ChildProcess python(
      {"/usr/bin/python3", "-c", kServerScript, std::to_string(messages.size())});
  ASSERT_TRUE(python.started());
  // The port line comes first.
  ASSERT_TRUE(python.WaitForStdout("\n", seconds(20))) << python.Stderr();
  const std::string port_line = python.Stdout().substr(0, python.Stdout().find('\n') + 1);
  ASSERT_EQ(port_line.rfind("port ", 0), 0u) << port_line;
  const uint16_t port = static_cast<uint16_t>(std::stoi(port_line.substr(5)));

  WsEndpoint endpoint{false, "127.0.0.1", port, "127.0.0.1:" + std::to_string(port),
                      "/api/clients/report?token=t"};
  WsDialOptions options;
  options.user_agent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) OrvelAgent/test";
  options.origin = "http://127.0.0.1:" + std::to_string(port);
  options.bounds.connect = options.bounds.tls = options.bounds.upgrade = seconds(10);
  std::string err;
  std::shared_ptr<WebSocketConn> conn = WebSocketConn::Dial(endpoint, options, &err);
  ASSERT_TRUE(conn) << err;

  int received = 0;
  auto reader = std::async(std::launch::async, [&] {
    std::string read_err;
    while (conn->ReadMessage(&read_err)) ++received;
    conn->CloseTransport();  // as the agent's reader does; the peer waits for it
    return read_err;
  });
  for (const std::string& m : messages) {
    conn->SetWriteDeadline(Clock::now() + std::chrono::seconds(10));
    EXPECT_TRUE(conn->WriteText(m, &err)) << err;
  }

  std::string report = port_line;
  for (size_t i = 0; i < messages.size(); ++i) {
    report += "msg text " + std::to_string(messages[i].size()) + " " + Sha256Hex(messages[i]) +
              "\npong " + std::to_string(i) + "\n";
  }
  report += "closed 1000\n";
  python.WaitForStdout(report, seconds(20));
  EXPECT_EQ(python.Stdout(), report);

  if (reader.wait_for(seconds(10)) != std::future_status::ready) {
    conn->CloseTransport();
    ADD_FAILURE() << "reader did not end";
  }
  EXPECT_EQ(reader.get(), "websocket: close 1000 (normal): done");
  EXPECT_EQ(received, 1);
  conn->CloseTransport();
}

}  // namespace
}  // namespace orvel
