#include "report/channel.h"

#include <thread>
#include <utility>

#include "net/name_lookup.h"
#include "net/websocket.h"
#include "platform/log.h"
#include "platform/secret_mask.h"
#include "report/report_messages.h"
#include "report/ws_url.h"

namespace orvel {

std::string ChannelUserAgent() {
  return std::string("Mozilla/5.0 (Windows NT 10.0; Win64; x64) OrvelAgent/") + ORVEL_VERSION;
}

ReportChannel::ReportChannel(ChannelSettings settings, const std::atomic<bool>& running)
    : settings_(std::move(settings)),
      tls_sessions_(std::make_shared<TlsSessionCache>()),
      lookups_(std::make_shared<NameLookups>()),
      running_(running) {}

ReportChannel::~ReportChannel() {
  {
    MutexLock lock(workers_mu_);
    stopping_ = true;
  }
  stop_cv_.NotifyAll();
  CloseTransport();
  // A worker that spawns another counts it before its own count drops, so
  // zero means none is left.
  MutexLock lock(workers_mu_);
  workers_done_.Wait(workers_mu_, [this]() REQUIRES(workers_mu_) { return live_workers_ == 0; });
}

std::string ReportChannel::Masked(const std::string& text) const {
  return MaskSecrets(text, settings_.server.token);
}

template <typename Fn>
void ReportChannel::Spawn(Fn fn) {
  {
    MutexLock lock(workers_mu_);
    if (stopping_) return;
    ++live_workers_;
  }
  std::thread([this, fn = std::move(fn)]() mutable {
    {
      Fn run = std::move(fn);  // what it holds (a connection) goes with it
      run();
    }
    // Notified under the lock: once it is released the destructor may run,
    // and this thread touches nothing of ours after that.
    MutexLock lock(workers_mu_);
    --live_workers_;
    workers_done_.NotifyAll();
  }).detach();
}

std::shared_ptr<WebSocketConn> DialReportChannel(const ChannelSettings& settings,
                                                 std::shared_ptr<TlsSessionCache> sessions,
                                                 std::shared_ptr<NameLookups> lookups,
                                                 std::string* err, PeerFailure* failure) {
  const std::string url = GenerateWSURL(settings.server.url, settings.server.token);
  WsEndpoint endpoint;
  std::shared_ptr<WebSocketConn> conn;
  if (!WsEndpointFromURL(url, &endpoint, err)) {
    *failure = {PeerFailureKind::kProtocol, 0, ""};
  } else {
    WsDialOptions options;
    options.user_agent = ChannelUserAgent();
    options.origin = OriginHeader(settings.server.url);
    options.insecure = settings.server.insecure;
    options.ca_file = settings.server.ca_file;
    options.bounds = settings.dial;
    options.tls_sessions = std::move(sessions);
    options.lookups = std::move(lookups);
    conn = WebSocketConn::Dial(endpoint, options, err, failure);
  }
  if (!conn) *err = MaskSecrets(*err, settings.server.token);
  return conn;
}

void ReportChannel::StartWebsocket() {
  const std::string url = GenerateWSURL(settings_.server.url, settings_.server.token);
  Log(kWsConnecting, {Masked(url)});

  std::string err;
  PeerFailure failure;
  const std::shared_ptr<WebSocketConn> conn =
      DialReportChannel(settings_, tls_sessions_, lookups_, &err, &failure);
  {
    MutexLock lock(state_mu_);
    last_failure_ = failure;
  }
  if (!conn) {
    Log(kWsConnectFailed, {err});
    lost_.store(true);
    clock_notice_.Tell(failure.certificate_dates);
    ScheduleAttempt();
    return;
  }
  clock_notice_.AfterSuccess();
  opened_.fetch_add(1);
  if (lost_.exchange(false)) Log(kWsBack);
  {
    MutexLock lock(mu_);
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
  Log(kWsDisconnected, {Masked(err)});
  lost_.store(true);
  if (running_.load()) ScheduleAttempt();
  MutexLock lock(mu_);
  conn->CloseTransport();
  // A newer connection may already be in place; only our own is cleared.
  if (ws_ == conn) Publish(nullptr);
}

void ReportChannel::Publish(std::shared_ptr<WebSocketConn> conn) {
  ws_ = std::move(conn);
  open_.store(ws_ != nullptr);
  MutexLock lock(close_mu_);
  closable_ = ws_;
}

void ReportChannel::ScheduleAttempt() {
  Spawn([this] {
    {
      MutexLock lock(workers_mu_);
      if (stop_cv_.WaitFor(workers_mu_, settings_.retry_delay,
                           [this]() REQUIRES(workers_mu_) { return stopping_; })) {
        return;
      }
    }
    StartWebsocket();
  });
}

bool ReportChannel::SendSample(const SampleText& sample) {
  // Built before the lock and the deadline: neither has to cover the copy.
  const std::string payload = sample.ok ? sample.json + "\n" : std::string();
  MutexLock lock(mu_);
  if (!ws_) return false;
  ws_->SetWriteDeadline(SteadyClock::now() + settings_.write_deadline);
  std::string err;
  bool ok;
  if (sample.ok) {
    ok = ws_->WriteText(payload, &err);
  } else {
    // The message is begun and ended all the same: an empty text message.
    std::string ignored;
    ws_->WriteText("", &ignored);
    ok = false;
    err = sample.error;
  }
  if (ok) return true;
  Log(kSendFailed, {Masked(err)});
  lost_.store(true);
  ws_->CloseTransport();
  Publish(nullptr);
  return false;
}

void ReportChannel::CloseTransport() {
  std::shared_ptr<WebSocketConn> conn;
  {
    MutexLock lock(close_mu_);
    conn = closable_;
  }
  // Marks the stream closed and shuts the socket down; a writer blocked in
  // poll() wakes up and fails.
  if (conn) conn->CloseTransport();
}

PeerFailure ReportChannel::LastFailure() const {
  MutexLock lock(state_mu_);
  return last_failure_;
}

}  // namespace orvel
