#include "report/channel.h"

#include <utility>

#include "platform/log.h"
#include "platform/websocket.h"
#include "report/ws_url.h"

namespace orvel {

std::string ChannelUserAgent() {
  return std::string("Mozilla/5.0 (Windows NT 10.0; Win64; x64) OrvelAgent/") + ORVEL_VERSION;
}

ReportChannel::ReportChannel(ChannelSettings settings, const std::atomic<bool>& running)
    : settings_(std::move(settings)), running_(running) {}

ReportChannel::~ReportChannel() {
  std::list<Worker> workers;
  {
    std::lock_guard<std::mutex> lock(workers_mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  CloseTransport();
  // Workers may still add workers until they see stopping_, so drain in a loop.
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(workers_mu_);
      if (workers_.empty()) break;
      workers.splice(workers.end(), workers_);
    }
    for (Worker& w : workers) {
      if (w.thread.joinable()) w.thread.join();
    }
    workers.clear();
  }
}

std::string ReportChannel::Masked(const std::string& text) const {
  return MaskSecrets(text, settings_.token);
}

template <typename Fn>
void ReportChannel::Spawn(Fn fn) {
  std::lock_guard<std::mutex> lock(workers_mu_);
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  if (stopping_) return;
  auto done = std::make_shared<std::atomic<bool>>(false);
  workers_.push_back(Worker{std::thread([fn = std::move(fn), done]() mutable {
                              fn();
                              done->store(true);
                            }),
                            done});
}

void ReportChannel::StartWebsocket() {
  const std::string url = GenerateWSURL(settings_.server, settings_.token);
  Log("连接WS: " + Masked(url));

  std::string err;
  std::shared_ptr<WebSocketConn> conn;
  WsEndpointParts parts;
  if (WsEndpointFromURL(url, &parts, &err)) {
    WsEndpoint endpoint;
    endpoint.tls = parts.tls;
    endpoint.host = parts.host;
    endpoint.port = parts.port;
    endpoint.host_header = parts.host_header;
    endpoint.request_target = parts.request_target;
    WsDialOptions options;
    options.user_agent = ChannelUserAgent();
    options.origin = OriginHeader(settings_.server);
    options.insecure = settings_.insecure;
    options.timeout = settings_.connect_timeout;
    conn = WebSocketConn::Dial(endpoint, options, &err);
  }
  if (!conn) {
    Log("WS连接失败: " + Masked(err) + ", 5秒后重试");
    ScheduleAttempt();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    Publish(conn);
  }
  Spawn([this, conn] { ReadUntilFailure(conn); });
}

void ReportChannel::ReadUntilFailure(std::shared_ptr<WebSocketConn> conn) {
  // Server messages carry nothing for us; reading keeps pings answered and
  // notices a dead connection.
  std::string err;
  while (conn->ReadMessage(&err)) {
  }
  Log("WS断开 (Read): " + Masked(err));
  if (running_.load()) ScheduleAttempt();
  std::lock_guard<std::mutex> lock(mu_);
  conn->CloseTransport();
  // A newer connection may already be in place; only our own is cleared.
  if (ws_ == conn) Publish(nullptr);
}

void ReportChannel::Publish(std::shared_ptr<WebSocketConn> conn) {
  ws_ = std::move(conn);
  std::lock_guard<std::mutex> lock(close_mu_);
  closable_ = ws_;
}

void ReportChannel::ScheduleAttempt() {
  Spawn([this] {
    {
      std::unique_lock<std::mutex> lock(workers_mu_);
      if (stop_cv_.wait_for(lock, settings_.retry_delay, [this] { return stopping_; })) return;
    }
    StartWebsocket();
  });
}

void ReportChannel::SendSample(const SampleText& sample) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!ws_) return;
  ws_->SetWriteDeadline(std::chrono::steady_clock::now() + settings_.write_deadline);
  std::string err;
  bool ok;
  if (sample.ok) {
    ok = ws_->WriteText(sample.json + "\n", &err);
  } else {
    // The message is begun and ended all the same: an empty text message.
    std::string ignored;
    ws_->WriteText("", &ignored);
    ok = false;
    err = sample.error;
  }
  if (ok) return;
  Log("发送失败: " + Masked(err));
  ws_->CloseTransport();
  Publish(nullptr);
}

void ReportChannel::CloseTransport() {
  std::shared_ptr<WebSocketConn> conn;
  {
    std::lock_guard<std::mutex> lock(close_mu_);
    conn = closable_;
  }
  // Marks the stream closed and shuts the socket down; a writer blocked in
  // poll() wakes up and fails.
  if (conn) conn->CloseTransport();
}

bool ReportChannel::IsOpen() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ws_ != nullptr;
}

}  // namespace orvel
