/*
 * Logs in to the router, then runs one loop that reads a sample from it at each tick, sends it to
 * the server and uploads basic information when that is due. Start holds the loop back until a
 * login succeeds, or returns an exit status outside the waiting mode. After each upload, connect
 * or sample, Stepped reports progress to liveness_ and publishes the state. Shutdown reaches the
 * loop from another thread through the atomic Running and the closed transport.
 */
#include "agent/agent.h"

#include <algorithm>

#include "agent/agent_messages.h"
#include "agent/state_file.h"
#include "agent/ticker.h"
#include "agent/upload_schedule.h"
#include "agent/waiting_mode.h"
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

// Takes the largest bound, not the sum, because ReportLoop and the exchange hook report progress
// after each of these steps. Bounds of 10 s, 5 s and 20 s with a router timeout of 30 s give 30 s.
std::chrono::milliseconds LongestLoopStep(const LoopSettings& settings,
                                          std::chrono::nanoseconds router_timeout) {
  std::chrono::milliseconds longest = std::max(
      {settings.upload.timeout, settings.channel.write_deadline, settings.channel.dial.Attempt()});
  if (router_timeout.count() > 0) {
    // Rounded up, since a bound cut to whole milliseconds could fall short of the step: 1,500,001
    // ns counts as 2 ms, not 1.
    longest = std::max(longest, std::chrono::ceil<std::chrono::milliseconds>(router_timeout));
  }
  return longest;
}

// Members are built in the order of their declaration, and this chain needs it: server_ reads
// options_, loop_settings_ takes server_, and channel_ and liveness_ take their bounds from
// loop_settings_.
OrvelAgent::OrvelAgent(OrvelClient& client, const OptionRegistry& registry, const AgentTrust& trust,
                       std::unique_ptr<HostStats> host_stats, ServiceNotifier notifier,
                       AgentRunMode mode)
    : Client(client),
      options_(registry.options()),
      host_stats_(std::move(host_stats)),
      server_(ServerSettings(options_, trust)),
      loop_settings_(AgentLoopSettings(server_)),
      channel_(loop_settings_.channel, Running),
      router_(client, [this] { return host_stats_->NowUnix(); }),
      mode_(mode),
      liveness_(std::move(notifier), LongestLoopStep(loop_settings_, options_.Timeout),
                [this] { return StatusLine(); }) {
  liveness_.SetStatePublisher(mode_.state);
}

int OrvelAgent::Start() {
  PublishState();
  for (bool refused = false; !Client.Login(&refused);) {
    // Without a first login there is nothing to report. A failure status
    // shows it to whoever started the agent, and lets a service manager try
    // again later (a router still booting, a network not yet up); a refusal
    // gets a status of its own so that the same password is not tried again.
    // The client has said a refusal already.
    liveness_.Failed(RouterCause(Client.Status()));
    if (mode_.keep_running) {
      WaitBeforeLogin(refused);
      continue;
    }
    if (refused) return kExitLoginRefused;
    Log(kLoginFailed);
    return kExitLoginFailed;
  }
  router_.LoggedIn(host_stats_->NowUnix());
  phase_ = AgentPhase::kReporting;
  liveness_.Ready();
  // Each router exchange ends within -timeout: progress.
  Client.SetExchangeHook([this] { liveness_.Exchanged(); });
  ReportLoop();
  return 0;
}

void OrvelAgent::WaitBeforeLogin(bool refused) {
  // A refusal waits as the client's own logins do: 60 s, doubling up to 15
  // minutes, so that no restart policy can lock the router's account.
  const std::chrono::seconds wait = refused ? Client.RefusalWait() : kLoginRetryWait;
  const std::string cause = RouterCause(Client.Status());
  // The cause is logged when it changes, not on every try. Two refusals in a row with the same
  // text, waiting 60 s and then 120 s, leave one line that names 60 s.
  if (cause != waiting_cause_) {
    Log(kWaitingForLogin, {cause, std::to_string(wait.count()) + " s"});
    waiting_cause_ = cause;
  }
  phase_ = refused ? AgentPhase::kWaitingRefused : AgentPhase::kWaitingLogin;
  PublishState();
  WaitUntil(liveness_, SteadyClock::now() + wait);
}

void OrvelAgent::Shutdown() {
  // Cleared before the transport closes, so that a send failing through the close finds the agent
  // already stopped at the loop's next check.
  Running.store(false);
  liveness_.Stopping();
  channel_.CloseTransport();
  if (mode_.state != nullptr) mode_.state->Remove();
}

bool OrvelAgent::TestMode() const { return options_.Test; }

AgentCounters OrvelAgent::Counters() const {
  return AgentCounters{samples_sent_,          samples_unsent_,   channel_.Reconnects(),
                       router_.calls_failed(), last_sample_sent_, router_.last_answer_unix()};
}

std::string OrvelAgent::StatusLine() const {
  const AgentCounters counters = Counters();
  return StatusText(Client.Status(), router_.answering(), channel_.IsOpen(), channel_.LastFailure(),
                    upload_failure_, last_sample_sent_, &counters);
}

void OrvelAgent::PublishState() {
  if (mode_.state == nullptr) return;
  AgentState state;
  state.phase = phase_;
  state.interval = TickPeriod(options_.Interval);
  state.grace = liveness_.Grace();
  state.last_sample_ns = last_sample_ns_;
  state.counters = Counters();
  switch (phase_) {
    case AgentPhase::kStarting:
      state.status = "starting: the first router login";
      break;
    case AgentPhase::kReporting:
      state.status = StatusLine();
      break;
    // Both waiting phases come here: no sample has been sent yet, so the router's failure is the
    // whole status.
    default:
      state.status = RouterCause(Client.Status());
  }
  mode_.state->Publish(state);
}

void OrvelAgent::Stepped() {
  liveness_.Progress();
  PublishState();
}

void OrvelAgent::UploadBasicInfo() {
  UploadSettings settings = loop_settings_.upload;
  settings.clock_notice = &upload_clock_notice_;
  upload_failure_ = ReportBasicInfo(router_, settings).failure;
}

void OrvelAgent::ReportLoop() {
  Running.store(true);
  UploadBasicInfo();
  Stepped();
  channel_.StartWebsocket();
  Stepped();
  Ticker ticker(TickPeriod(options_.Interval));
  UploadSchedule uploads(options_.InfoInterval);
  for (;;) {
    if (!Running.load()) return;
    ticker.Wait([this](SteadyTime tick) { liveness_.SleepUntil(tick); });
    router_.SampleBegins();
    const MonitorPayload sample = FormatMonitoringData(router_, *host_stats_);
    router_.SampleEnded();
    SampleText text;
    text.ok = MonitorPayloadJson(sample, &text.json, &text.error);
    if (TestMode()) Log(kDebugSample, {text.ok ? text.json : std::string()});
    // A sample that failed to encode goes to SendSample too, with ok false and its error. Each
    // tick raises exactly one of the two counters, and the times move only on success, so they age
    // while sends fail.
    if (channel_.SendSample(text)) {
      last_sample_sent_ = host_stats_->NowUnix();
      last_sample_ns_ = SteadyNs(SteadyClock::now());
      ++samples_sent_;
    } else {
      ++samples_unsent_;
    }
    Stepped();
    if (uploads.Due(host_stats_->NowUnix(), SteadyClock::now())) {
      UploadBasicInfo();
      // The clocks are read again because the upload took time: one begun at second 100 and done
      // at 105 is recorded as 105.
      uploads.Uploaded(host_stats_->NowUnix(), SteadyClock::now());
      Stepped();
    }
  }
}

}  // namespace orvel
