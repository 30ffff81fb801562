// The WebSocket client's reading side on any server bytes.
//
// The first input byte is a setting (below); the rest is the content.
//
// Pure part: the content, with "{accept}" standing for the right accept key, as
// the server's upgrade answer to CheckUpgradeResponse, and as a close payload
// to the close-code check and CloseErrorText (whose text must hold no control
// byte: it goes into a log line).
//
// Live part: a real WebSocketConn dials a server on 127.0.0.1 in this
// process, which completes a valid upgrade, sends the content as its byte
// stream and ends its side. The client reads messages until a read
// fails; that exercises frame-header parsing, control replies and close
// handling. The first input byte says how many stream bytes arrive together
// with the upgrade answer: the answer is padded so that the client's first
// 4096-byte read ends there, and the rest comes through later reads, so
// frames straddle the client's buffer refills at a place the input chooses.
// The server ends each connection with a reset, so thousands of runs leave no
// sockets in TIME_WAIT behind.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "check.h"
#include "net/tcp_socket.h"
#include "net/websocket.h"
#include "net/websocket_protocol.h"

namespace orvel {
namespace {

using fuzz::Check;

// Generous: every step here is local and immediate unless something hangs.
constexpr int kWaitMillis = 5000;
// Each message takes at least two input bytes; this only guards the loop.
constexpr int kMaxMessages = 1 << 20;
// The live stream is cut at this length so that all of it fits the loopback
// socket buffers: the server writes it before the client starts reading.
constexpr size_t kMaxLiveBytes = 32 * 1024;
// What the client reads at once while it waits for the upgrade answer.
constexpr size_t kHandshakeReadBytes = 4096;
constexpr std::string_view kFixedKey = "dGhlIHNhbXBsZSBub25jZQ==";

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (text.substr(i, from.size()) == from) {
      out += to;
      i += from.size();
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

void FuzzPureParts(std::string_view input) {
  std::string err;
  const std::string answer = ReplaceAll(input, "{accept}", ws::AcceptKeyFor(kFixedKey));
  if (!ws::CheckUpgradeResponse(answer, kFixedKey, &err)) {
    Check(err.starts_with("websocket: bad handshake"), "a refused upgrade says so");
  }

  std::optional<uint16_t> code;
  std::string_view reason;
  if (input.size() >= 2) {
    code = static_cast<uint16_t>((static_cast<uint8_t>(input[0]) << 8) |
                                 static_cast<uint8_t>(input[1]));
    (void)ws::IsValidCloseCode(*code);
    reason = input.substr(2);
  }
  (void)ws::IsValidUtf8(reason);
  for (const char c : ws::CloseErrorText(code, reason)) {
    const auto b = static_cast<unsigned char>(c);
    Check(b >= 0x20 && b != 0x7f, "a close error text holds no control byte");
  }
}

bool WaitReadable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, kWaitMillis) == 1;
}

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The server's side of one connection: accept, answer the upgrade, send
// `stream`, end the sending direction. The socket stays open for the caller.
// The answer and the stream go out in one write, so the client's first read
// takes the answer and `early_bytes` of the stream.
UniqueFd Serve(int listener, std::string_view stream, size_t early_bytes) {
  if (!WaitReadable(listener)) return {};
  UniqueFd fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  if (!fd.valid()) return {};
  std::string request;
  while (request.find("\r\n\r\n") == std::string::npos) {
    char buf[1024];
    if (!WaitReadable(fd.get())) return fd;
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n <= 0) return fd;
    request.append(buf, static_cast<size_t>(n));
  }
  constexpr std::string_view kKeyHeader = "Sec-WebSocket-Key: ";
  const size_t at = request.find(kKeyHeader);
  Check(at != std::string::npos, "the client sends a key");
  const size_t from = at + kKeyHeader.size();
  const std::string key = request.substr(from, request.find("\r\n", from) - from);
  std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      ws::AcceptKeyFor(key) + "\r\nX-Pad: ";
  const size_t header_bytes = kHandshakeReadBytes - std::min(early_bytes, kHandshakeReadBytes);
  const size_t padded = answer.size() + 4;  // with the final "\r\n\r\n"
  if (header_bytes > padded) answer.append(header_bytes - padded, 'p');
  answer.append("\r\n\r\n");
  answer.append(stream);
  if (SendAll(fd.get(), answer)) ::shutdown(fd.get(), SHUT_WR);
  return fd;
}

struct Listener {
  UniqueFd fd;
  uint16_t port = 0;
};

Listener Listen() {
  Listener l;
  l.fd.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  Check(l.fd.valid(), "a listening socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  Check(::bind(l.fd.get(), reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
            ::listen(l.fd.get(), 16) == 0 &&
            ::getsockname(l.fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) == 0,
        "listening on 127.0.0.1");
  l.port = ntohs(addr.sin_port);
  return l;
}

void FuzzConnection(size_t early_bytes, std::string_view stream) {
  // One listener for the whole run; only its descriptor and port are used.
  static const Listener listener = Listen();

  UniqueFd server_side;
  std::thread server([&] { server_side = Serve(listener.fd.get(), stream, early_bytes); });

  WsEndpoint endpoint;
  endpoint.host = "127.0.0.1";
  endpoint.port = listener.port;
  endpoint.host_header = "127.0.0.1:" + std::to_string(listener.port);
  endpoint.request_target = "/api/clients/report?token=x";
  WsDialOptions options;
  options.user_agent = "orvel-fuzz";
  options.bounds.connect = options.bounds.tls = options.bounds.upgrade =
      std::chrono::milliseconds(kWaitMillis);
  std::string err;
  std::shared_ptr<WebSocketConn> conn = WebSocketConn::Dial(endpoint, options, &err);
  server.join();
  Check(conn != nullptr, "the upgrade to the in-process server succeeds");

  int messages = 0;
  while (messages < kMaxMessages && conn->ReadMessage(&err)) ++messages;
  Check(messages == kMaxMessages || !err.empty(), "a failed read has a reason");
  std::string again;
  if (messages < kMaxMessages) {
    Check(!conn->ReadMessage(&again) && again == err, "a failed read stays failed");
  }

  const linger reset{1, 0};
  (void)::setsockopt(server_side.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  server_side.Reset();
  conn.reset();
}

}  // namespace
}  // namespace orvel

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.empty()) return 0;
  const auto early_bytes = static_cast<uint8_t>(input[0]);
  const std::string_view content = input.substr(1);
  orvel::FuzzPureParts(content);
  orvel::FuzzConnection(early_bytes, content.substr(0, orvel::kMaxLiveBytes));
  return 0;
}
