// Our client against a server nobody here wrote: python3-websockets, run as
// a child process on 127.0.0.1.
#include <fcntl.h>
#include <openssl/sha.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "platform/websocket.h"

extern char** environ;

namespace orvel {
namespace {

using std::chrono::milliseconds;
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

// A child process whose standard output is read line by line; killed and
// reaped on destruction.
class Child {
 public:
  bool Start(const std::vector<std::string>& argv) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    out_fd_.Reset(fds[0]);
    UniqueFd write_end(fds[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) pid_ = -1;
    return rc == 0;
  }

  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The next line without its newline, or nullopt at end of output or when
  // none comes within `timeout`.
  std::optional<std::string> ReadLine(milliseconds timeout) {
    const auto until = Clock::now() + timeout;
    for (;;) {
      const size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      if (WaitForFd(out_fd_.get(), POLLIN, until) != WaitResult::kReady) return std::nullopt;
      char chunk[1024];
      const ssize_t n = ::read(out_fd_.get(), chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  UniqueFd out_fd_;
  std::string buffer_;
};

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : digest) {
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 15]);
  }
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

  Child python;
  ASSERT_TRUE(
      python.Start({"/usr/bin/python3", "-c", kServerScript, std::to_string(messages.size())}));
  const std::optional<std::string> port_line = python.ReadLine(milliseconds(20000));
  ASSERT_TRUE(port_line && port_line->rfind("port ", 0) == 0) << port_line.value_or("(none)");
  const uint16_t port = static_cast<uint16_t>(std::stoi(port_line->substr(5)));

  WsEndpoint endpoint{false, "127.0.0.1", port, "127.0.0.1:" + std::to_string(port),
                      "/api/clients/report?token=t"};
  WsDialOptions options;
  options.user_agent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) OrvelAgent/test";
  options.origin = "http://127.0.0.1:" + std::to_string(port);
  options.timeout = milliseconds(10000);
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

  for (size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(python.ReadLine(milliseconds(20000)),
              "msg text " + std::to_string(messages[i].size()) + " " + Sha256Hex(messages[i]))
        << i;
    EXPECT_EQ(python.ReadLine(milliseconds(20000)), "pong " + std::to_string(i));
  }
  EXPECT_EQ(python.ReadLine(milliseconds(20000)), "closed 1000");

  if (reader.wait_for(milliseconds(10000)) != std::future_status::ready) {
    conn->CloseTransport();
    ADD_FAILURE() << "reader did not end";
  }
  EXPECT_EQ(reader.get(), "websocket: close 1000 (normal): done");
  EXPECT_EQ(received, 1);
  conn->CloseTransport();
}

}  // namespace
}  // namespace orvel
