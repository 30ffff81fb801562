/*
 * Runs the steps of the check in a fixed order and, after the first failure, prints the remaining
 * ones as skipped. A Session carries what one step leaves for the next: the parsed options, the
 * logged-in client, the server access and the sample as JSON. Each step returns a StepResult,
 * which Report prints in columns; under a failed step it adds the agent's log lines that
 * LogCollector caught meanwhile. The status of the failed step and the pin of a refused router key
 * go back to the caller together.
 */
#include "check/check_run.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <utility>

#include "agent/agent.h"
#include "platform/host_stats.h"
#include "platform/log.h"
#include "platform/secret_mask.h"
#include "platform/websocket.h"
#include "report/basic_info_upload.h"
#include "report/channel.h"
#include "report/monitor.h"
#include "report/server_cause.h"
#include "report/ws_url.h"
#include "router/orvel_client.h"

namespace orvel {
namespace {

using Clock = std::chrono::steady_clock;

// Advice may come with a passed step too, as the warning about -insecure does.
struct StepResult {
  bool ok = false;
  std::string detail;
  std::vector<std::string> advice;
  int status = kCheckPassed;  // when not ok
};

StepResult Passed(std::string detail, std::vector<std::string> advice = {}) {
  return {true, std::move(detail), std::move(advice), kCheckPassed};
}

// `status` must differ from kCheckPassed: RunCheck decides by the status, not by `ok`, whether to
// skip the steps that follow.
StepResult Failed(int status, std::string detail, std::vector<std::string> advice) {
  return {false, std::move(detail), std::move(advice), status};
}

// Converts to fractional seconds first, so 1234 ms gives "1.23 s" and not a whole number.
std::string Seconds(Clock::duration d) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", std::chrono::duration<double>(d).count());
  return text;
}

// Divides by 1024 cubed: 1610612736 bytes give "1.5". The caller adds the unit.
std::string GiB(int64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / (1024.0 * 1024 * 1024));
  return text;
}

std::string Figure(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

// Hours and minutes wrap, days do not, and leftover seconds are dropped: 93784 seconds give "1 d
// 02:03".
std::string Uptime(int64_t seconds) {
  char text[64];
  std::snprintf(text, sizeof text, "%" PRId64 " d %02" PRId64 ":%02" PRId64, seconds / 86400,
                seconds / 3600 % 24, seconds / 60 % 60);
  return text;
}

// Counts the calls of a step and those answered.
class CountingRouter : public RouterApi {
 public:
  explicit CountingRouter(RouterApi& router) : router_(router) {}
  // Passes the call on unchanged. A non-null answer counts as answered whatever it holds.
  JsonObjectPtr CallAPI(std::string_view func_name, std::string_view action,
                        const JsonObject* param) override {
    ++calls_;
    JsonObjectPtr answer = router_.CallAPI(func_name, action, param);
    if (answer) ++answered_;
    return answer;
  }
  void Reset() { calls_ = answered_ = 0; }
  int calls() const { return calls_; }
  int answered() const { return answered_; }

 private:
  // Not owned: the wrapped router must outlive this object. The steps create the counter as a
  // local around the session's client.
  RouterApi& router_;
  int calls_ = 0;
  int answered_ = 0;
};

// What sets each of the instance's settings when the agent runs by hand.
constexpr std::pair<std::string_view, std::string_view> kByHand[] = {
    {"ORVEL_URL", "-orvel-url"},
    {"ORVEL_USER", "-orvel-user"},
    {"VANTLE_SERVER", "-server"},
    {"ORVEL_AGENT_OPTS", "the options"},
};

// Where an admin changes a setting: the instance's file, or the agent's
// options and environment.
class Places {
 public:
  // An empty settings_file means the agent runs by hand; both methods below decide by that alone.
  explicit Places(const CheckInput& input) : file_(input.settings_file) {}
  // `variable` in the settings file, or what sets it by hand.
  std::string Setting(std::string_view variable) const {
    if (!file_.empty()) return std::string(variable) + " in " + file_;
    for (const auto& [name, by_hand] : kByHand) {
      if (name == variable) return std::string(by_hand);
    }
    // A variable without an entry in the table, such as ORVEL_ROUTER_PIN, is shown under its own
    // name.
    return std::string(variable);
  }
  bool instance() const { return !file_.empty(); }

 private:
  const std::string file_;
};

// What the steps build on each other.
struct Session {
  OptionRegistry registry;
  AgentTrust trust;
  SecretOrigins origins;
  // Created by RouterLogin. The status read and the upload dereference it without a null test,
  // relying on RunCheck to skip them when an earlier step failed.
  std::unique_ptr<OrvelClient> client;
  ServerAccess server;
  std::string sample_json;
  // Stays empty unless the login failed on the router's certificate and a pin came with that
  // failure.
  std::string presented_pin;
};

// Fills the registry, the trust settings, the secret origins and the server access that the later
// steps read. The environment is applied after the parse because it needs the parse details, and
// the tests for empty values follow both, since they judge the final options.
StepResult Configuration(const CheckInput& input, const Places& places, Session* s) {
  std::string diagnostics;
  ParseDetails details;
  const ParseOutcome parsed = ParseCommandLine(input.args, &s->registry, &diagnostics, &details);
  if (parsed != ParseOutcome::kOk) {
    // Keeps the first line only, because the report gives each step one line. Without a line break
    // find returns npos, and substr then takes the whole text.
    return Failed(kCheckConfiguration, diagnostics.substr(0, diagnostics.find('\n')),
                  {places.instance() ? "correct " + places.Setting("ORVEL_AGENT_OPTS")
                                     : "see orvel-agent -h for the options"});
  }
  std::string err;
  if (!ApplyEnvironment(details, &s->registry, input.getenv, ReadSecretFile, input.credentials,
                        &s->trust, &err, &s->origins)) {
    return Failed(kCheckConfiguration, err,
                  {"the service would end at start-up with status 2 and not be restarted"});
  }
  const Options& o = s->registry.options();
  const struct {
    const std::string& value;
    const char* what;
    const char* variable;
  } required[] = {{o.OrvelURL, "no router address", "ORVEL_URL"},
                  {o.OrvelUser, "no router user name", "ORVEL_USER"},
                  {o.Server, "no server address", "VANTLE_SERVER"}};
  // Stops at the first empty value in table order, so an admin who left out several is told of one
  // per run.
  for (const auto& r : required) {
    if (r.value.empty()) {
      return Failed(kCheckConfiguration, std::string(r.what) + ": " + r.variable + " is empty",
                    {"set " + places.Setting(r.variable)});
    }
  }
  s->server = ServerSettings(o, s->trust);
  // This text goes to the terminal, so passwords inside the addresses are masked, and the server
  // address is masked for the token as well. For the secrets themselves only their origin is
  // named.
  std::string detail = "router " + MaskUserInfoPasswords(o.OrvelURL) + " as " + o.OrvelUser +
                       ", password from " + s->origins.password;
  if (!s->trust.router_pins.empty()) detail += ", trusted by its pin";
  detail += "; server " + MaskSecrets(MaskUserInfoPasswords(o.Server), o.Token) + ", token from " +
            s->origins.token;
  if (!s->trust.ca_file.empty()) detail += "; private CA " + s->trust.ca_file;
  std::vector<std::string> advice;
  if (o.Insecure) {
    advice.push_back("-insecure: no certificate is checked, for the router or the server");
  }
  return Passed(detail, advice);
}

// Sorts a failed login from the most specific reason to the least: a refused password, an answer
// that does not fit a router's login, then the kind of connection failure. The order matters
// because each later branch assumes that the earlier ones did not apply.
StepResult RouterLogin(const Places& places, Session* s) {
  const Options& o = s->registry.options();
  OrvelClientSettings settings = RouterSettings(o, s->trust);
  std::vector<std::string> advice;
  // A timeout of zero or less, or one above the cap, is replaced by the cap before the client is
  // made, so 60 s becomes 30 s while 10 s stays. The advice spells the cap out as 30 s and has to
  // change with the constant.
  if (settings.timeout <= std::chrono::nanoseconds::zero() ||
      settings.timeout > kCheckRouterTimeout) {
    settings.timeout = kCheckRouterTimeout;
    advice.push_back(
        "each router exchange limited to 30 s here; the service waits as -timeout says");
  }
  s->client = NewOrvelClient(settings);
  const Clock::time_point start = Clock::now();
  bool refused = false;
  if (s->client->Login(&refused)) {
    return Passed("accepted for user " + o.OrvelUser + " (" + Seconds(Clock::now() - start) + ")",
                  advice);
  }
  if (refused) {
    return Failed(kCheckRouterRefused,
                  "the router refused user " + o.OrvelUser + ": check the password",
                  {"the password comes from " + s->origins.password,
                   "routers lock an account after a few wrong passwords: correct it before the "
                   "service tries again"});
  }
  // Login gives only success and `refused`; any other reason has to be read from the client's
  // status.
  const RouterStatus status = s->client->Status();
  const std::string url = MaskUserInfoPasswords(o.OrvelURL);
  if (status.health == RouterHealth::kBadAnswer) {
    return Failed(
        kCheckRouterNotReached,
        status.failure.http_status != 0
            ? "the router answered the login with status " +
                  std::to_string(status.failure.http_status)
            : "the answer to the login is not one the agent understands",
        {"is " + url + " the router's web interface? Correct " + places.Setting("ORVEL_URL")});
  }
  const std::string& pin = status.failure.presented_pin;
  switch (status.failure.kind) {
    case PeerFailureKind::kCertificate:
      // Stored before the cases part, so the caller gets the pin whether or not other pins were
      // configured.
      s->presented_pin = pin;
      // Without a pin there is no value to suggest, so the advice begins with the CA.
      if (pin.empty()) {
        return Failed(kCheckRouterNotReached,
                      "the router's certificate is not trusted: " + status.error,
                      {"let this machine trust the CA that signed it (NAME.ca), or pin the "
                       "router's key with ORVEL_ROUTER_PIN"});
      }
      // Pins are configured and the presented key is not among them. That can be a renewed
      // certificate or another machine in between, so the advice asks for a comparison before the
      // pin is replaced. With no pins configured, the code below offers the presented one as a
      // first setting.
      if (!s->trust.router_pins.empty()) {
        return Failed(
            kCheckRouterNotReached,
            "the router presented a key that ORVEL_ROUTER_PIN does not name: " + status.error,
            {"if the router's certificate was renewed, compare the pin above with the "
             "router's own page and put it in " +
                 places.Setting("ORVEL_ROUTER_PIN"),
             "if it was not, something stands between this machine and the router"});
      }
      return Failed(kCheckRouterNotReached,
                    "the router's certificate is not trusted: " + status.error,
                    {"most routers make a certificate of their own: if " + pin +
                     " is the pin of your router's key (compare it with the router's own "
                     "page), set ORVEL_ROUTER_PIN=" +
                     pin + (places.instance() ? " in the settings file" : "") +
                     "; orvel-agent-setup asks for it"});
    case PeerFailureKind::kUnreachable:
      return Failed(kCheckRouterNotReached, "no answer from the router: " + status.error,
                    {"check " + places.Setting("ORVEL_URL") +
                     ", that the router is on, and that this machine reaches it"});
    case PeerFailureKind::kNoAnswer:
      return Failed(kCheckRouterNotReached, "the router did not answer in time: " + status.error,
                    {"a slow router may need a longer -timeout (" +
                     places.Setting("ORVEL_AGENT_OPTS") + ")"});
    default:
      return Failed(kCheckRouterNotReached, "the exchange with the router failed: " + status.error,
                    {"check that " + url + " is the router's web interface"});
  }
}

// Judges the router by the counter and not by the sample, because calls that fail still leave
// fallback figures in the sample. One answered call is enough to pass: 3 of 5 passes with a line
// of advice, 0 of 5 fails.
StepResult StatusRead(Session* s) {
  CountingRouter router(*s->client);
  LinuxHostStats host;
  const MonitorPayload sample = FormatMonitoringData(router, host);
  std::string err;
  // The JSON is kept in the session because the channel step sends this same sample instead of
  // reading the router again.
  if (!MonitorPayloadJson(sample, &s->sample_json, &err)) s->sample_json.clear();
  if (router.answered() == 0) {
    const std::string cause = RouterCause(s->client->Status());
    return Failed(kCheckStatusRead,
                  "the router accepted the login but answered none of " +
                      std::to_string(router.calls()) + " status calls" +
                      (cause.empty() ? "" : " (" + cause + ")"),
                  {"the user may not be allowed to read the router's status; try the router's "
                   "admin user"});
  }
  std::string detail = std::to_string(router.answered()) + " of " + std::to_string(router.calls()) +
                       " calls answered: CPU " + Figure(sample.Cpu.Usage) + "%, memory " +
                       GiB(sample.Ram.Used) + " of " + GiB(sample.Ram.Total) + " GiB, " +
                       std::to_string(sample.Connections.Tcp) + " connections, load " +
                       Figure(sample.Load.Load1) + " " + Figure(sample.Load.Load5) + " " +
                       Figure(sample.Load.Load15) + ", uptime " + Uptime(sample.Uptime);
  std::vector<std::string> advice;
  if (router.answered() < router.calls()) {
    advice.push_back("the calls not answered give fallback figures");
  }
  return Passed(detail, advice);
}

// Shared by the upload and the channel, so the same failure gets the same advice in both.
std::vector<std::string> ServerAdvice(const PeerFailure& failure, const Places& places,
                                      const Session& s) {
  // Comes before the switch because a refused token is a failure by HTTP status, such as 401. The
  // switch would send it to the default case, which blames the server's address.
  if (TokenRefused(failure)) {
    return {"the token comes from " + s.origins.token +
            ": it must be this host's token on the Vantle server"};
  }
  switch (failure.kind) {
    case PeerFailureKind::kCertificate:
      return {places.instance() ? "if the server's certificate comes from a private CA, put the "
                                  "CA's certificate in the instance's NAME.ca file"
                                : "if the server's certificate comes from a private CA, name "
                                  "the CA's certificate in SSL_CERT_FILE",
              "if its name does not match, give the server by the name its certificate holds"};
    case PeerFailureKind::kUnreachable:
    case PeerFailureKind::kNoAnswer:
      return {"check " + places.Setting("VANTLE_SERVER") +
              " and that this machine reaches the server"};
    default:
      return {"check " + places.Setting("VANTLE_SERVER") +
              ": the server's base address, such as https://monitor.example.net"};
  }
}

StepResult Upload(const Places& places, Session* s) {
  CountingRouter router(*s->client);
  const Clock::time_point start = Clock::now();
  // Names only the server; the other members of the argument keep their defaults.
  const UploadOutcome outcome = ReportBasicInfo(router, {.server = s->server});
  if (outcome.ok()) {
    return Passed(outcome.status_text + " (" + Seconds(Clock::now() - start) + ")");
  }
  std::string detail;
  // A refused token is an answer too, so it is tested before the general one. Only when no answer
  // came does the text use the cause and the error.
  if (TokenRefused(outcome.failure)) {
    detail = "the server refused the token (" + outcome.status_text + ")";
  } else if (outcome.answered) {
    detail = "the server answered " + outcome.status_text;
  } else {
    detail = ServerCause(outcome.failure) + ": " + outcome.error;
  }
  return Failed(kCheckUpload, detail, ServerAdvice(outcome.failure, places, *s));
}

// Opens one connection, writes one sample and closes. No reply to the sample is read, so a pass
// means that the upgrade and the write succeeded, not that the server stored anything.
StepResult Channel(const Places& places, Session* s) {
  ChannelSettings settings;
  settings.server = s->server;
  // The address is built with the token and is printed on success and on a failed dial alike, so
  // it is masked once here, before either.
  const std::string url =
      MaskSecrets(GenerateWSURL(s->server.url, s->server.token), s->server.token);
  std::string err;
  PeerFailure failure;
  const Clock::time_point start = Clock::now();
  const std::shared_ptr<WebSocketConn> conn =
      DialReportChannel(settings, nullptr, nullptr, &err, &failure);
  if (!conn) {
    const std::string detail = TokenRefused(failure) ? "the server refused the token: " + err
                                                     : ServerCause(failure) + ": " + err;
    return Failed(kCheckChannel, detail + " (" + url + ")", ServerAdvice(failure, places, *s));
  }
  // Set before the write, to bound how long a peer that stops reading can hold up the check.
  conn->SetWriteDeadline(Clock::now() + settings.write_deadline);
  const bool written = conn->WriteText(s->sample_json + "\n", &err);
  // Closed before the result is looked at, so both outcomes leave the connection closed.
  conn->CloseTransport();
  if (!written) {
    return Failed(kCheckChannel, "connected, but the sample could not be written: " + err,
                  {"check the server and the network"});
  }
  return Passed("connected to " + url + ", upgraded, one sample written (" +
                Seconds(Clock::now() - start) + ")");
}

// Writes step lines in columns, with what the agent logged under a step
// that failed.
class Report {
 public:
  // Keeps a reference, not a copy: the function passed in must outlive the report. In RunCheck it
  // is a parameter and does.
  explicit Report(const std::function<void(std::string_view)>& out) : out_(out) {}

  void Step(std::string_view name, const StepResult& result,
            const std::vector<std::string>& log_lines) {
    Line(name, result.ok ? "ok" : "FAIL", result.detail);
    for (const std::string& advice : result.advice) out_(Indent() + "- " + advice);
    if (result.ok) return;
    for (const std::string& line : log_lines) out_(Indent() + "the agent logs: " + line);
  }
  void Skipped(std::string_view name) { Line(name, "skip", "not run after the failure above"); }
  // Pads the name and the verdict to fixed widths so that the details line up: "upload" is
  // followed by 9 spaces. Neither may be longer than its column, because the subtraction is
  // unsigned and would wrap to a huge count.
  void Line(std::string_view name, std::string_view verdict, std::string_view detail) {
    std::string line = "  ";
    line.append(name);
    line.append(kNameWidth - name.size(), ' ');
    line.append(verdict);
    line.append(kVerdictWidth - verdict.size(), ' ');
    line.append(detail);
    out_(line);
  }

 private:
  static constexpr size_t kNameWidth = 15;
  static constexpr size_t kVerdictWidth = 6;
  // Two leading spaces plus both columns make 23, so advice and log lines start right under the
  // detail.
  static std::string Indent() { return std::string(2 + kNameWidth + kVerdictWidth, ' '); }
  const std::function<void(std::string_view)>& out_;
};

// The agent's log lines while a step runs, without their line ends.
class LogCollector {
 public:
  // The sink captures `this`. That is why copying is deleted and why the destructor takes the sink
  // away before lines_ is destroyed.
  LogCollector() {
    SetLogSink([this](std::string_view line) {
      if (line.ends_with('\n')) line.remove_suffix(1);
      lines_.emplace_back(line);
    });
  }
  ~LogCollector() { SetLogSink(nullptr); }
  LogCollector(const LogCollector&) = delete;
  LogCollector& operator=(const LogCollector&) = delete;
  // The check is one thread: the sink runs on it, under the logger's lock.
  std::vector<std::string> Take() { return std::exchange(lines_, {}); }

 private:
  std::vector<std::string> lines_;
};

}  // namespace

CheckResult RunCheck(const CheckInput& input,
                     const std::function<void(std::string_view line)>& out) {
  Report report(out);
  const Places places(input);
  Session session;
  LogCollector log;
  out("orvel-agent-check: " + input.origin);

  using StepFn = std::function<StepResult()>;
  // The lambdas refer to the locals above and run only inside this function, while those locals
  // are alive.
  const struct {
    const char* name;
    StepFn run;
  } steps[] = {
      {"configuration", [&] { return Configuration(input, places, &session); }},
      {"router login", [&] { return RouterLogin(places, &session); }},
      {"status read", [&] { return StatusRead(&session); }},
      {"upload", [&] { return Upload(places, &session); }},
      {"channel", [&] { return Channel(places, &session); }},
  };
  int status = kCheckPassed;
  std::string failed_step;
  for (const auto& step : steps) {
    if (status != kCheckPassed) {
      report.Skipped(step.name);
      continue;
    }
    const StepResult result = step.run();
    // Take empties the collector after each step that ran, passed or not, so the lines of a passed
    // step do not turn up under a later failure.
    report.Step(step.name, result, log.Take());
    if (!result.ok) {
      // Setting the status also switches the loop to skipping. No second step can fail after that,
      // so failed_step names the one that did.
      status = result.status;
      failed_step = step.name;
    }
  }
  if (status == kCheckPassed) {
    report.Line("verdict", "ok",
                "every step passed: the service will report with this configuration");
  } else {
    // A refused upload gives "the upload failed (exit status 6)", the number that the usage text
    // explains.
    report.Line("verdict", "FAIL",
                "the " + failed_step + " failed (exit status " + std::to_string(status) + ")");
  }
  return {status, session.presented_pin};
}

}  // namespace orvel
