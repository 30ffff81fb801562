#include "agent/agent.h"

#include <algorithm>

#include "agent/ticker.h"
#include "agent/upload_schedule.h"
#include "platform/log.h"
#include "report/basic_info_upload.h"
#include "report/monitor.h"

namespace orvel {

OrvelClientSettings RouterSettings(const Options& o, const std::string& pinned_public_keys) {
  return OrvelClientSettings{o.OrvelURL, o.OrvelUser, o.OrvelPwd,
                             o.Timeout,  o.Insecure,  pinned_public_keys};
}

std::chrono::milliseconds LongestLoopStep(const Options& o) {
  const ChannelSettings channel;
  std::chrono::milliseconds longest = std::max({UploadSettings().timeout, channel.write_deadline,
                                                channel.lookup_timeout + channel.connect_timeout +
                                                    channel.tls_timeout + channel.upgrade_timeout});
  if (o.Timeout.count() > 0) {
    longest = std::max(longest, std::chrono::ceil<std::chrono::milliseconds>(o.Timeout));
  }
  return longest;
}

JsonObjectPtr OrvelAgent::WatchedRouter::CallAPI(std::string_view func_name,
                                                 std::string_view action, const JsonObject* param) {
  JsonObjectPtr answer = router_.CallAPI(func_name, action, param);
  answering_ = answer != nullptr;
  return answer;
}

OrvelAgent::OrvelAgent(OrvelClient& client, const OptionRegistry& registry,
                       std::unique_ptr<HostStats> host_stats, ServiceNotifier notifier)
    : Client(client),
      options_(registry.options()),
      host_stats_(std::move(host_stats)),
      server_{options_.Server, options_.Token, options_.Insecure},
      channel_({.server = server_}, Running),
      router_(client),
      liveness_(std::move(notifier), LongestLoopStep(options_), [this] { return StatusLine(); }) {}

int OrvelAgent::Start() {
  bool refused = false;
  if (!Client.Login(&refused)) {
    // Without a first login there is nothing to report. A failure status
    // shows it to whoever started the agent, and lets a service manager try
    // again later (a router still booting, a network not yet up); a refusal
    // gets a status of its own so that the same password is not tried again.
    // The client has said a refusal already.
    if (refused) return kExitLoginRefused;
    Log("orvel登录失败");
    return kExitLoginFailed;
  }
  liveness_.Ready();
  // Each router exchange ends within -timeout: progress.
  Client.SetExchangeHook([this] { liveness_.Progress(); });
  ReportLoop();
  return 0;
}

void OrvelAgent::Shutdown() {
  Running.store(false);
  liveness_.Stopping();
  channel_.CloseTransport();
}

bool OrvelAgent::TestMode() const { return options_.Test; }

std::string OrvelAgent::StatusLine() const {
  std::string line = router_.answering() ? "router answering" : "router not answering";
  line += channel_.IsOpen() ? ", channel up" : ", channel down";
  line += last_sample_sent_ != 0
              ? ", last sample sent " + LocalTimeText(static_cast<time_t>(last_sample_sent_))
              : ", no sample sent yet";
  return line;
}

void OrvelAgent::UploadBasicInfo() {
  ReportBasicInfo(router_, {.server = server_, .clock_notice = &upload_clock_notice_});
}

void OrvelAgent::ReportLoop() {
  Running.store(true);
  UploadBasicInfo();
  liveness_.Progress();
  channel_.StartWebsocket();
  liveness_.Progress();
  Ticker ticker(TickPeriod(options_.Interval));
  UploadSchedule uploads(options_.InfoInterval);
  for (;;) {
    if (!Running.load()) return;
    ticker.Wait([this](Ticker::Clock::time_point tick) { liveness_.SleepUntil(tick); });
    const MonitorPayload sample = FormatMonitoringData(router_, *host_stats_);
    SampleText text;
    text.ok = MonitorPayloadJson(sample, &text.json, &text.error);
    if (TestMode()) Log("DEBUG: " + (text.ok ? text.json : std::string()));
    if (channel_.SendSample(text)) last_sample_sent_ = host_stats_->NowUnix();
    liveness_.Progress();
    if (uploads.Due(host_stats_->NowUnix(), std::chrono::steady_clock::now())) {
      UploadBasicInfo();
      uploads.Uploaded(host_stats_->NowUnix(), std::chrono::steady_clock::now());
      liveness_.Progress();
    }
  }
}

}  // namespace orvel
