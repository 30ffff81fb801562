#include "agent/agent.h"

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

OrvelAgent::OrvelAgent(OrvelClient& client, const OptionRegistry& registry,
                       std::unique_ptr<HostStats> host_stats)
    : Client(client),
      options_(registry.options()),
      host_stats_(std::move(host_stats)),
      server_{options_.Server, options_.Token, options_.Insecure},
      channel_({.server = server_}, Running) {}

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
  ReportLoop();
  return 0;
}

void OrvelAgent::Shutdown() {
  Running.store(false);
  channel_.CloseTransport();
}

bool OrvelAgent::TestMode() const { return options_.Test; }

void OrvelAgent::UploadBasicInfo() { ReportBasicInfo(Client, {.server = server_}); }

void OrvelAgent::ReportLoop() {
  Running.store(true);
  UploadBasicInfo();
  channel_.StartWebsocket();
  Ticker ticker(TickPeriod(options_.Interval));
  UploadSchedule uploads(options_.InfoInterval);
  for (;;) {
    if (!Running.load()) return;
    ticker.Wait();
    const MonitorPayload sample = FormatMonitoringData(Client, *host_stats_);
    SampleText text;
    text.ok = MonitorPayloadJson(sample, &text.json, &text.error);
    if (TestMode()) Log("DEBUG: " + (text.ok ? text.json : std::string()));
    channel_.SendSample(text);
    if (uploads.Due(host_stats_->NowUnix())) {
      UploadBasicInfo();
      uploads.Uploaded(host_stats_->NowUnix());
    }
  }
}

}  // namespace orvel
