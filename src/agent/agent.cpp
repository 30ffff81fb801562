/*
 * Logs in to the router once, then reports to the server until told to stop: a host description at
 * intervals and a sample each tick. The same loop settings feed the channel, the uploads and the
 * watchdog's limit, so these cannot drift apart. The loop's router reads go through a wrapper that
 * notes whether the last was answered, which the status line shows. Shutdown may come from another
 * thread; it clears the atomic flag that the loop reads once a round.
 */
#include "agent/agent.h"

#include <algorithm>

#include "agent/agent_messages.h"
#include "agent/ticker.h"
#include "agent/upload_schedule.h"
#include "platform/log.h"
#include "report/basic_info_upload.h"
#include "report/monitor.h"
#include "router/router_messages.h"

namespace orvel {

OrvelClientSettings RouterSettings(const Options& o, const AgentTrust& trust) {
  return OrvelClientSettings{o.OrvelURL, o.OrvelUser,       o.OrvelPwd,   o.Timeout,
                             o.Insecure, trust.router_pins, trust.ca_file};
}

ServerAccess ServerSettings(const Options& o, const AgentTrust& trust) {
  return ServerAccess{o.Server, o.Token, o.Insecure, trust.ca_file};
}

LoopSettings AgentLoopSettings(const ServerAccess& server) {
  LoopSettings settings;
  settings.channel.server = server;
  settings.upload.server = server;
  return settings;
}

// The router's limit is rounded up to whole milliseconds, so that the result is not shorter than
// the step it covers: 1.5 ms counts as 2 ms. Zero or less means no limit and is left out, so the
// result then covers the other three steps only.
std::chrono::milliseconds LongestLoopStep(const LoopSettings& settings,
                                          std::chrono::nanoseconds router_timeout) {
  std::chrono::milliseconds longest = std::max(
      {settings.upload.timeout, settings.channel.write_deadline, settings.channel.dial.Attempt()});
  if (router_timeout.count() > 0) {
    longest = std::max(longest, std::chrono::ceil<std::chrono::milliseconds>(router_timeout));
  }
  return longest;
}

// A null answer counts as unanswered. Each call overwrites the note of the one before, so one good
// answer clears an earlier failure.
JsonObjectPtr OrvelAgent::WatchedRouter::CallAPI(std::string_view func_name,
                                                 std::string_view action, const JsonObject* param) {
  JsonObjectPtr answer = router_.CallAPI(func_name, action, param);
  answering_ = answer != nullptr;
  return answer;
}

// Members are built in the order the class declares them: server_, then loop_settings_, which
// reads it, then channel_. liveness_ comes last because its callback reads fields declared before
// it. The client is held by reference and must outlive the agent.
OrvelAgent::OrvelAgent(OrvelClient& client, const OptionRegistry& registry, const AgentTrust& trust,
                       std::unique_ptr<HostStats> host_stats, ServiceNotifier notifier)
    : Client(client),
      options_(registry.options()),
      host_stats_(std::move(host_stats)),
      server_(ServerSettings(options_, trust)),
      loop_settings_(AgentLoopSettings(server_)),
      channel_(loop_settings_.channel, Running),
      router_(client),
      liveness_(std::move(notifier), LongestLoopStep(loop_settings_, options_.Timeout),
                [this] { return StatusLine(); }) {}

int OrvelAgent::Start() {
  bool refused = false;
  if (!Client.Login(&refused)) {
    // Without a first login there is nothing to report. A failure status
    // shows it to whoever started the agent, and lets a service manager try
    // again later (a router still booting, a network not yet up); a refusal
    // gets a status of its own so that the same password is not tried again.
    // The client has said a refusal already.
    liveness_.Failed(RouterCause(Client.Status()));
    if (refused) return kExitLoginRefused;
    Log(kLoginFailed);
    return kExitLoginFailed;
  }
  liveness_.Ready();
  // Each router exchange ends within -timeout: progress.
  Client.SetExchangeHook([this] { liveness_.Exchanged(); });
  ReportLoop();
  return 0;
}

// The flag goes down first, so that a loop whose write fails on the closed transport finds itself
// stopped at its next check.
void OrvelAgent::Shutdown() {
  Running.store(false);
  liveness_.Stopping();
  channel_.CloseTransport();
}

bool OrvelAgent::TestMode() const { return options_.Test; }

std::string OrvelAgent::StatusLine() const {
  return StatusText(Client.Status(), router_.answering(), channel_.IsOpen(), channel_.LastFailure(),
                    upload_failure_, last_sample_sent_);
}

void OrvelAgent::UploadBasicInfo() {
  UploadSettings settings = loop_settings_.upload;
  settings.clock_notice = &upload_clock_notice_;
  upload_failure_ = ReportBasicInfo(router_, settings).failure;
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
    if (TestMode()) Log(kDebugSample, {text.ok ? text.json : std::string()});
    if (channel_.SendSample(text)) last_sample_sent_ = host_stats_->NowUnix();
    liveness_.Progress();
    if (uploads.Due(host_stats_->NowUnix(), std::chrono::steady_clock::now())) {
      UploadBasicInfo();
      // Both clocks are read again here, so the schedule gets the time the upload ended, not the
      // time it began. A failed upload is noted in the same way.
      uploads.Uploaded(host_stats_->NowUnix(), std::chrono::steady_clock::now());
      liveness_.Progress();
    }
  }
}

}  // namespace orvel
