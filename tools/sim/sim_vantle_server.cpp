#include "sim/sim_vantle_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "net/net_stream.h"
#include "net/websocket_protocol.h"
#include "platform/steady_clock.h"
#include "sim/loopback_listener.h"
#include "sim/request_head.h"
#include "sim/ws_server_frames.h"

namespace orvel::sim {
namespace {

using namespace std::chrono_literals;

// A client gets this long to send its request head and body.
constexpr auto kRequestTime = 10s;
constexpr auto kWriteTime = 5s;
// How long an answered connection is drained before it is closed, so that
// the client reads the whole answer instead of a reset.
constexpr auto kLingerTime = 1s;
// How often a channel looks at its close switches while waiting for data;
// also bounds how long Stop() may wait for a connection thread.
constexpr auto kPollStep = 200ms;
// How long a channel waits for the client's answer to its close frame.
constexpr auto kCloseWait = 2s;
constexpr size_t kMaxHeadBytes = 16 * 1024;
// Samples and uploads are a few hundred bytes; these bound what one
// connection may hold at a time.
constexpr size_t kMaxBodyBytes = 1 << 20;
constexpr size_t kMaxMessageBytes = 1 << 20;
constexpr size_t kReadChunk = 16 * 1024;

constexpr uint16_t kCloseNormal = 1000;
constexpr uint16_t kCloseProtocolError = 1002;
constexpr uint16_t kCloseTooBig = 1009;

std::string StatusText(int status) {
  return std::to_string(status) + " " + std::string(ReasonPhrase(status));
}

// Events are printed one per line; a stray line break must not split one.
std::string OneLine(std::string_view text) {
  std::string out(text);
  std::replace_if(
      out.begin(), out.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  return out;
}

}  // namespace

struct SimVantleServer::Connection {
  Connection(UniqueFd fd, SslPtr ssl) : stream(std::move(fd), std::move(ssl)) {}

  NetStream stream;
  std::thread thread;
  std::atomic<bool> done{false};
  // Set once the answer is out and our side is shut: the client has all it
  // will get, and what is left is a bounded drain that must not hold a slot.
  std::atomic<bool> answered{false};
  std::atomic<bool> close_requested{false};
};

namespace {

bool Write(NetStream& stream, std::string_view bytes, std::string* err) {
  return stream.WriteAll(bytes.data(), bytes.size(), SteadyClock::now() + kWriteTime, err) ==
         IoStatus::kOk;
}

// Appends what arrives by `deadline` to `buf`; false with *err on EOF, error,
// time-out or close.
IoStatus ReadMore(NetStream& stream, SteadyTime deadline, std::string* buf, std::string* err) {
  char chunk[kReadChunk];
  size_t got = 0;
  const IoStatus status = stream.Read(chunk, sizeof chunk, deadline, &got, err);
  if (status == IoStatus::kOk) buf->append(chunk, got);
  return status;
}

// Answers and ends an HTTP exchange: the answer, then our side shut for
// writing, then whatever the client still sends is read and dropped for a
// moment.
void Respond(SimVantleServer::Connection& conn, int status, std::string_view body) {
  NetStream& stream = conn.stream;
  std::string answer =
      "HTTP/1.1 " + StatusText(status) +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n";
  answer.append(body);
  // Marked before the first byte goes out: the client may move on to its
  // next connection as soon as it has the answer.
  conn.answered.store(true);
  std::string err;
  if (!Write(stream, answer, &err)) return;
  ::shutdown(stream.fd(), SHUT_WR);
  const auto until = SteadyClock::now() + kLingerTime;
  std::string sink;
  while (ReadMore(stream, until, &sink, &err) == IoStatus::kOk) sink.clear();
}

}  // namespace

SimVantleServer::SimVantleServer(Options options, EventSink sink)
    : options_(std::move(options)), sink_(std::move(sink)), read_channels_(options_.read_channel) {}

SimVantleServer::~SimVantleServer() { Stop(); }

std::string SimVantleServer::BaseURL() const {
  return std::string(options_.tls ? "https" : "http") + "://" + options_.address + ":" +
         std::to_string(port_);
}

bool SimVantleServer::Start(std::string* err) {
  listen_fd_ = ListenOnAddress(options_.address, options_.port, options_.receive_buffer_bytes,
                               kListenBacklog, &port_, err);
  if (!listen_fd_.valid()) return false;
  accept_thread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void SimVantleServer::Stop() {
  stopping_.store(true);
  if (accept_thread_.joinable()) accept_thread_.join();
  std::list<std::unique_ptr<Connection>> conns;
  {
    MutexLock lock(mu_);
    conns.swap(connections_);
  }
  for (const auto& c : conns) c->stream.Close();
  for (const auto& c : conns) {
    if (c->thread.joinable()) c->thread.join();
  }
}

void SimVantleServer::CloseChannels() {
  MutexLock lock(mu_);
  for (const auto& c : connections_) c->close_requested.store(true);
}

void SimVantleServer::SetReadChannels(bool read) { read_channels_.store(read); }

void SimVantleServer::SetAnswerUpgrades(bool answer) { answer_upgrades_.store(answer); }

void SimVantleServer::Emit(SimEvent event, const std::string& text) {
  if (sink_) sink_(event, text);
}

void SimVantleServer::ReapFinishedLocked() {
  for (auto it = connections_.begin(); it != connections_.end();) {
    if ((*it)->done.load()) {
      (*it)->thread.join();
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

void SimVantleServer::AcceptLoop() {
  while (!stopping_.load()) {
    {
      MutexLock lock(mu_);
      ReapFinishedLocked();
    }
    // Short waits so that Stop() is noticed quickly.
    if (WaitForFd(listen_fd_.get(), POLLIN, SteadyClock::now() + kPollStep) != WaitResult::kReady) {
      continue;
    }
    UniqueFd fd(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd.valid()) continue;
    MutexLock lock(mu_);
    ReapFinishedLocked();
    // A connection whose answer is out no longer counts: the client may
    // already have moved on to its next one.
    const size_t busy = std::count_if(connections_.begin(), connections_.end(),
                                      [](const auto& c) { return !c->answered.load(); });
    if (stopping_.load() || busy >= options_.max_connections) continue;
    SslPtr ssl;
    if (options_.tls) {
      std::string err;
      ssl.reset(SSL_new(options_.tls.get()));
      if (!ssl || !AttachSocket(ssl.get(), fd.get(), &err)) continue;
      SSL_set_accept_state(ssl.get());
    }
    auto conn = std::make_unique<Connection>(std::move(fd), std::move(ssl));
    Connection* raw = conn.get();
    connections_.push_back(std::move(conn));
    raw->thread = std::thread([this, raw] {
      Serve(*raw);
      raw->stream.Close();
      raw->done.store(true);
    });
  }
}

void SimVantleServer::Serve(Connection& conn) {
  const auto deadline = SteadyClock::now() + kRequestTime;
  std::string buf;
  std::string err;
  RequestHead head;
  size_t head_bytes = 0;
  if (conn.stream.tls() && conn.stream.Handshake(deadline, &err) != IoStatus::kOk) return;
  for (;;) {
    const HeadStatus status = ParseRequestHead(buf, &head, &head_bytes, &err);
    if (status == HeadStatus::kOk) break;
    if (status == HeadStatus::kBad) return Respond(conn, 400, "");
    if (buf.size() > kMaxHeadBytes) return Respond(conn, 431, "");
    if (ReadMore(conn.stream, deadline, &buf, &err) != IoStatus::kOk) return;
  }
  buf.erase(0, head_bytes);

  const bool is_upload = head.path == kUploadPath;
  const bool is_report = head.path == kReportPath;
  const std::string what = is_upload ? "upload" : is_report ? "ws" : "request";
  const auto refuse = [&](int status) {
    Emit(SimEvent::kRefused, what + " refused: " + StatusText(status));
    Respond(conn, status, "");
  };

  // The body is read whatever the answer will be: closing a socket with
  // unread data resets the connection, and the client would miss the answer.
  const std::optional<size_t> length = DeclaredBodyLength(head);
  if (!length) return refuse(head.Header("Transfer-Encoding") ? 411 : 400);
  if (*length > kMaxBodyBytes) return refuse(413);
  if (*length > buf.size() && head.HeaderHasToken("Expect", "100-continue")) {
    if (!Write(conn.stream, "HTTP/1.1 100 Continue\r\n\r\n", &err)) return;
  }
  while (buf.size() < *length) {
    if (ReadMore(conn.stream, deadline, &buf, &err) != IoStatus::kOk) return;
  }

  if (!is_upload && !is_report) return refuse(404);
  if (head.method != (is_upload ? "POST" : "GET")) return refuse(405);
  if (QueryParam(head.query, "token") != options_.token) return refuse(401);
  if (is_report) return ServeChannel(conn, head, buf.substr(*length));

  Emit(SimEvent::kUpload, OneLine(std::string_view(buf).substr(0, *length)));
  Respond(conn, 200, R"({"status":"success","message":"ok"})");
}

void SimVantleServer::ServeChannel(Connection& conn, const RequestHead& head, std::string buf) {
  const std::optional<std::string> key = head.Header("Sec-WebSocket-Key");
  if (!head.HeaderHasToken("Upgrade", "websocket") ||
      !head.HeaderHasToken("Connection", "upgrade") || !key || key->empty() ||
      head.Header("Sec-WebSocket-Version") != "13") {
    Emit(SimEvent::kRefused, "ws refused: " + StatusText(400));
    return Respond(conn, 400, "");
  }
  if (!answer_upgrades_.load()) {
    held_upgrades_.fetch_add(1);
    Emit(SimEvent::kUpgradeHeld, "");
    while (!answer_upgrades_.load() && !stopping_.load()) std::this_thread::sleep_for(kPollStep);
    return;
  }
  const std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      ws::AcceptKeyFor(*key) + "\r\n\r\n";
  std::string err;
  if (!Write(conn.stream, answer, &err)) return;
  Emit(SimEvent::kChannelOpened, "");
  Emit(SimEvent::kChannelClosed, RunChannel(conn, std::move(buf)));
}

// Runs an open channel until it ends; gives the reason.
std::string SimVantleServer::RunChannel(Connection& conn, std::string buf) {
  const SteadyTime close_at = options_.close_channel_after.count() > 0
                                  ? SteadyClock::now() + options_.close_channel_after
                                  : kNoDeadline;
  std::optional<SteadyTime> close_sent_at;
  std::string message;
  bool in_message = false;
  uint8_t message_opcode = 0;
  std::string err;

  const auto send = [&](uint8_t opcode, std::string_view payload) {
    return Write(conn.stream, EncodeServerFrame(opcode, payload), &err);
  };
  const auto fail = [&](uint16_t code, const std::string& why) {
    send(ws::kClose, ClosePayload(code, why));
    return "closed by the server: " + why;
  };

  for (;;) {
    const bool reading = read_channels_.load() || close_sent_at;
    while (reading) {
      const std::optional<ws::FrameHeader> decoded = ws::DecodeFrameHeader(buf);
      if (!decoded) break;
      const ws::FrameHeader& h = *decoded;
      const std::string fault = ws::FrameFault(h, in_message, ws::Sender::kClient);
      if (!fault.empty()) return fail(kCloseProtocolError, fault);
      const bool data = (h.opcode & 0x08) == 0;
      if (h.payload_length > kMaxMessageBytes ||
          (data && message.size() + h.payload_length > kMaxMessageBytes)) {
        return fail(kCloseTooBig, "message too big");
      }
      const size_t frame_bytes = h.header_bytes + static_cast<size_t>(h.payload_length);
      if (buf.size() < frame_bytes) break;
      std::string payload = buf.substr(h.header_bytes, static_cast<size_t>(h.payload_length));
      buf.erase(0, frame_bytes);
      ws::ApplyMask(reinterpret_cast<uint8_t*>(payload.data()), payload.size(), h.mask);

      if (h.opcode == ws::kPing) {
        if (!close_sent_at && !send(ws::kPong, payload)) return err;
      } else if (h.opcode == ws::kClose) {
        const std::optional<CloseFields> close = ParseClosePayload(payload);
        if (!close) return fail(kCloseProtocolError, "malformed close frame");
        const auto& [code, reason] = *close;
        if (close_sent_at) return "closed";
        send(ws::kClose, ClosePayload(code, ""));
        return "closed by the client" +
               (code ? " (" + std::to_string(*code) + (reason.empty() ? "" : " " + reason) + ")"
                     : std::string());
      } else if (data) {
        if (h.opcode != ws::kContinuation) message_opcode = h.opcode;
        message += payload;
        in_message = !h.fin;
        if (h.fin) {
          // Once our close is out, late messages are not samples any more.
          if (message_opcode == ws::kText && !close_sent_at) {
            std::string_view text = message;
            if (text.ends_with('\n')) text.remove_suffix(1);
            Emit(SimEvent::kSample, OneLine(text));
          }
          message.clear();
        }
      }
    }

    if (stopping_.load()) return "server stopping";
    const SteadyTime now = SteadyClock::now();
    if (!close_sent_at && (conn.close_requested.load() || now >= close_at)) {
      if (!send(ws::kClose, ClosePayload(kCloseNormal, "closed by the simulator"))) return err;
      close_sent_at = now;
    }
    if (close_sent_at && now >= *close_sent_at + kCloseWait) return "no answer to the close";

    const SteadyTime step = std::min(now + kPollStep, close_at);
    if (!read_channels_.load() && !close_sent_at) {
      std::this_thread::sleep_until(step);
      continue;
    }
    switch (ReadMore(conn.stream, step, &buf, &err)) {
      case IoStatus::kOk:
      case IoStatus::kTimeout:
        break;
      case IoStatus::kClosed:
        return "server stopping";
      case IoStatus::kEof:
      case IoStatus::kError:
        return err;
    }
  }
}

}  // namespace orvel::sim
