/*
 * Runs the agent's start-up work once as five ordered steps and turns each outcome into a line,
 * advice and an exit status. RunCheck owns a Session that the steps fill for one another: the
 * configuration settles options and trust, the login creates the client, the status read makes the
 * sample, and the channel sends it. So a step relies on those before it, and the first failure
 * skips the rest. Steps print nothing themselves: they return a StepResult, which Report lays out,
 * while Places words the advice to suit how the agent was set up.
 */
#include "check/check_run.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <optional>
#include <utility>

#include "agent/agent.h"
#include "net/websocket.h"
#include "platform/ascii.h"
#include "platform/flag_values.h"
#include "platform/host_stats.h"
#include "platform/log.h"
#include "platform/quote.h"
#include "platform/secret_mask.h"
#include "report/basic_info_upload.h"
#include "report/channel.h"
#include "report/monitor.h"
#include "report/server_cause.h"
#include "report/ws_url.h"
#include "router/orvel_client.h"

namespace orvel {
namespace {

// Passed and Failed fill this by position, so a change in the order of the members has to be made
// there too. Advice may come with a passed step as well, as a warning that does not change the
// exit status.
struct StepResult {
  bool ok = false;
  std::string detail;
  std::vector<std::string> advice;
  int status = kCheckPassed;  // when not ok
};

StepResult Passed(std::string detail, std::vector<std::string> advice = {}) {
  return {true, std::move(detail), std::move(advice), kCheckPassed};
}

StepResult Failed(int status, std::string detail, std::vector<std::string> advice) {
  return {false, std::move(detail), std::move(advice), status};
}

std::string Seconds(SteadyClock::duration d) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", std::chrono::duration<double>(d).count());
  return text;
}

// Divides by 1024 three times, so 1610612736 bytes give "1.5".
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

// Whole minutes only, the rest is dropped: 93784 seconds are 1 day, 26 % 24 = 2 hours and 1563 %
// 60 = 3 minutes, shown as "1 d 02:03".
std::string Uptime(int64_t seconds) {
  char text[64];
  std::snprintf(text, sizeof text, "%" PRId64 " d %02" PRId64 ":%02" PRId64, seconds / 86400,
                seconds / 3600 % 24, seconds / 60 % 60);
  return text;
}

// Counts the calls of a step and those answered.
class CountingRouter : public RouterApi {
 public:
  // Holds a reference, so the wrapped router has to outlive it. Calls and answers pass through
  // unchanged; a null answer counts as a call that was not answered. Each step that needs one
  // makes its own, so the counts start at zero.
  explicit CountingRouter(RouterApi& router) : router_(router) {}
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

// The flag of orvel-agent-setup that writes each setting.
constexpr std::pair<std::string_view, std::string_view> kSetupFlags[] = {
    {"ORVEL_URL", "--router"},
    {"ORVEL_USER", "--user"},
    {"VANTLE_SERVER", "--server"},
    {"ORVEL_AGENT_OPTS", "--options"},
    {"ORVEL_ROUTER_PIN", "--router-pin"},
};

// Where an admin changes a setting: the instance's file, the agent's options
// and environment, or the setup's flags.
class Places {
 public:
  // An empty settings_file means that the agent is run by hand, and instance() is derived from
  // that alone. Setup advice takes precedence over both, because the files it would name are not
  // installed yet.
  explicit Places(const CheckInput& input)
      : file_(input.settings_file),
        setup_(input.advice == AdviceFor::kSetup),
        password_file_(input.credentials.active() ? input.credentials.UnitFile("orvel-pwd") : "") {}
  // `variable` in the settings file, or what sets it by hand or in the setup.
  std::string Setting(std::string_view variable) const {
    // ORVEL_URL comes out as "--router" for the setup, as "ORVEL_URL in FILE" for an instance and
    // as "-orvel-url" by hand. A variable missing from the table that applies falls through to the
    // next form; by hand, ORVEL_ROUTER_PIN has no flag listed and is named as itself.
    if (setup_) {
      for (const auto& [name, flag] : kSetupFlags) {
        if (name == variable) return std::string(flag);
      }
    }
    if (!file_.empty()) return std::string(variable) + " in " + file_;
    for (const auto& [name, by_hand] : kByHand) {
      if (name == variable) return std::string(by_hand);
    }
    return std::string(variable);
  }
  // How to change `variable` to `value`.
  std::string SetTo(std::string_view variable, std::string_view value) const {
    // The setup form names a flag and its value without an equals sign, as in "give --router-pin
    // PIN"; the others read "set ORVEL_ROUTER_PIN=PIN", with the file added when there is one.
    if (setup_) return "give " + Setting(variable) + " " + std::string(value);
    return "set " + std::string(variable) + "=" + std::string(value) +
           (file_.empty() ? "" : " in " + file_);
  }
  // Where the password or the token came from, as the admin gave it.
  std::string PasswordOrigin(const std::string& origin) const {
    return setup_ ? "--password-file (or the prompt)" : origin;
  }
  std::string TokenOrigin(const std::string& origin) const {
    return setup_ ? "--token-file (or the prompt)" : origin;
  }
  // Where the router password belongs.
  std::string PasswordPlace() const {
    if (setup_) return "--password-file (or the prompt)";
    if (!password_file_.empty()) return password_file_;
    return "a file of its own named by ORVEL_PWD_FILE";
  }
  // How to trust a private CA.
  std::string CaPlace() const {
    if (setup_) return "give the CA's certificate with --ca-file";
    if (instance()) return "put the CA's certificate in the instance's NAME.ca file";
    return "name the CA's certificate in SSL_CERT_FILE";
  }
  bool instance() const { return !file_.empty(); }
  bool setup() const { return setup_; }

 private:
  const std::string file_;
  const bool setup_;
  const std::string password_file_;
};

// What the steps build on each other.
struct Session {
  // Filled step by step: Configuration sets registry, trust, origins and server; RouterLogin sets
  // client and, after a certificate failure, presented_pin; StatusRead sets sample_json. A step
  // moved ahead of the one that fills its fields would find a null client or an empty sample.
  OptionRegistry registry;
  AgentTrust trust;
  SecretOrigins origins;
  std::unique_ptr<OrvelClient> client;
  ServerAccess server;
  std::string sample_json;
  std::string presented_pin;
};

// The name of the option that `word` gives ("insecure" of "--insecure=x"),
// or "" when it is none.
std::string_view OptionNameOf(std::string_view word) {
  // At most two hyphens are taken off, so "--" alone gives an empty name. Without an equals sign
  // find returns npos, and the length computed from it is still far beyond the end, so substr
  // takes the rest of the word. The result points into `word` and lives no longer than it.
  size_t hyphens = 0;
  while (hyphens < word.size() && hyphens < 2 && word[hyphens] == '-') ++hyphens;
  if (hyphens == 0) return {};
  return word.substr(hyphens, word.find('=') - hyphens);
}

// args[from..] as the check may show them: quoted, a secret option's value
// masked.
std::string ShownWords(const std::vector<std::string>& args, size_t from, std::string_view token) {
  // A secret can stand in the same word or in the next one: "-token=abc" keeps "-token=" and masks
  // the rest, while "-token" alone sets secret_next so that the following word is replaced whole,
  // whatever it looks like.
  std::string shown;
  bool secret_next = false;
  for (size_t i = from; i < args.size(); ++i) {
    std::string word = args[i];
    // Points into `word`, so it must not be read any more once a branch below has assigned to
    // `word`.
    const std::string_view name = OptionNameOf(word);
    if (secret_next) {
      word = kSecretMask;
      secret_next = false;
    } else if (IsSecretOption(name)) {
      const size_t eq = word.find('=');
      if (eq == std::string::npos) {
        secret_next = true;
      } else {
        word = word.substr(0, eq + 1) + std::string(kSecretMask);
      }
    }
    if (!shown.empty()) shown.push_back(' ');
    // A second pass for the token itself, which may also stand in a word that follows no secret
    // option.
    shown += QuoteString(MaskSecrets(word, token));
  }
  return shown;
}

// The agent stops reading options at the first word that is no option, and
// a bare boolean never takes the next word: what follows is dropped without
// a word, "-insecure false" included, which turns every check off.
StepResult UnusedWords(const std::vector<std::string>& args, size_t from,
                       const OptionRegistry& registry, const Places& places,
                       std::string_view token) {
  // `from` has to be at least 1 and below args.size(). The word before it tells why the parser
  // stopped, and with args[0] being the program name there is one even when the first argument is
  // at fault.
  const std::string& before = args[from - 1];
  const std::string_view before_name = OptionNameOf(before);
  // A word with an equals sign already carries its value, so it cannot be the bare boolean looked
  // for here and is not looked up.
  const OptionInfo* before_option = before_name.empty() || before.find('=') != std::string::npos
                                        ? nullptr
                                        : registry.Find(before_name);
  std::string why;
  bool is_bool = false;
  std::string reason;
  // For "-insecure false", `before` is a boolean option and "false" parses as a boolean, so the
  // message offers "-insecure=false". The stopping word is shown unmasked only in that case, where
  // it is known to be a boolean word; otherwise it goes through MaskSecrets.
  if (before == "--") {
    why = "\"--\" ends the options";
  } else if (before_option != nullptr && before_option->type == OptionType::kBool &&
             ParseBool(args[from], &is_bool, &reason)) {
    why = before + " takes no separate value and the options end after it; " + before + "=" +
          args[from] + " is the form that gives one";
  } else {
    why = "the options end at " + QuoteString(MaskSecrets(args[from], token)) +
          ", which is no option";
  }
  return Failed(kCheckConfiguration,
                "the agent would not use " + ShownWords(args, from, token) + ": " + why,
                {"the service would start without them as if they were not there: correct " +
                 places.Setting("ORVEL_AGENT_OPTS")});
}

// A router or server address that the agent cannot use as it stands: a
// scheme it does not speak, or user information, which would stand in the
// command line of the unit and of the agent.
std::optional<StepResult> AddressProblem(const std::string& url, bool router, const Places& places,
                                         std::string_view token) {
  const std::string_view variable = router ? "ORVEL_URL" : "VANTLE_SERVER";
  const std::string what = router ? "the router address " : "the server address ";
  const std::string shown = MaskSecrets(url, token);
  const size_t scheme_end = url.find("://");
  // std::nullopt means that nothing was found to object to; only an address with a scheme is
  // examined further.
  if (scheme_end == std::string::npos) return std::nullopt;
  const std::string scheme = url.substr(0, scheme_end);
  const std::string rest = url.substr(scheme_end + 3);
  if (!EqualsIgnoreAsciiCase(scheme, "http") && !EqualsIgnoreAsciiCase(scheme, "https")) {
    return Failed(
        kCheckConfiguration,
        what + shown + " begins with " + scheme +
            "://, which the agent does not speak: http:// or https://",
        {"correct " + places.Setting(variable) + ", such as https://" + MaskSecrets(rest, token)});
  }
  const std::string_view authority = std::string_view(rest).substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') == std::string_view::npos) return std::nullopt;
  std::vector<std::string> advice;
  if (router) {
    advice = {"give the address without it: the user name as " + places.Setting("ORVEL_USER") +
              ", the password in " + places.PasswordPlace()};
  } else {
    advice = {"give the address without it: the server takes this host's token alone"};
  }
  return Failed(kCheckConfiguration,
                what + shown +
                    " holds user information (a name or password before \"@\"): the command "
                    "line of the service shows it to every user of this machine",
                advice);
}

// Goes from the words to the environment to the values, stopping at the first problem, and reaches
// neither peer. That makes it the one step that --offline can run.
StepResult Configuration(const CheckInput& input, const Places& places, Session* s) {
  std::string diagnostics;
  ParseDetails details;
  const ParseOutcome parsed = ParseCommandLine(input.args, &s->registry, &diagnostics, &details);
  if (parsed != ParseOutcome::kOk) {
    // Only the first line of the diagnostics fits a step line; a text without a line end is taken
    // whole.
    return Failed(
        kCheckConfiguration, diagnostics.substr(0, diagnostics.find('\n')),
        {places.instance() || places.setup() ? "correct " + places.Setting("ORVEL_AGENT_OPTS")
                                             : "see orvel-agent -h for the options"});
  }
  const Options& o = s->registry.options();
  // Tested before the required settings, because dropped words may be what leaves one empty: in
  // `-insecure false -server X` the -server is lost too, and "no server address" would hide the
  // cause.
  if (details.unused_from < input.args.size()) {
    return UnusedWords(input.args, details.unused_from, s->registry, places, o.Token);
  }
  std::string err;
  if (!ApplyEnvironment(details, &s->registry, input.getenv, ReadSecretFile, input.credentials,
                        &s->trust, &err, &s->origins)) {
    return Failed(kCheckConfiguration, err,
                  {"the service would end at start-up with status 2 and not be restarted"});
  }
  // Looked at after ApplyEnvironment, since a setting may come from the environment instead of an
  // option. The entries hold references to the options, and the first empty one ends the step.
  const struct {
    const std::string& value;
    const char* what;
    const char* variable;
  } required[] = {{o.OrvelURL, "no router address", "ORVEL_URL"},
                  {o.OrvelUser, "no router user name", "ORVEL_USER"},
                  {o.Server, "no server address", "VANTLE_SERVER"}};
  for (const auto& r : required) {
    if (r.value.empty()) {
      return Failed(kCheckConfiguration, std::string(r.what) + ": " + r.variable + " is empty",
                    {"set " + places.Setting(r.variable)});
    }
  }
  // The router's address comes first, so with both at fault only that one is reported.
  for (const bool router : {true, false}) {
    if (auto problem = AddressProblem(router ? o.OrvelURL : o.Server, router, places, o.Token)) {
      return *std::move(problem);
    }
  }
  s->server = ServerSettings(o, s->trust);
  // Built from the places the secrets came from, never from their values; both addresses are
  // masked as well, because an address can carry a secret.
  std::string detail = "router " + MaskUserInfoPasswords(o.OrvelURL) + " as " + o.OrvelUser +
                       ", password from " + places.PasswordOrigin(s->origins.password);
  if (!s->trust.router_pins.empty()) detail += ", trusted by its pin";
  detail += "; server " + MaskSecrets(o.Server, o.Token) + ", token from " +
            places.TokenOrigin(s->origins.token);
  if (!s->trust.ca_file.empty()) {
    detail += "; private CA " + (places.setup() ? "from --ca-file" : s->trust.ca_file);
  }
  // From here on the configuration counts as usable: what follows is only pointed out and the step
  // passes.
  std::vector<std::string> advice;
  if (o.Insecure) {
    advice.push_back("-insecure: no certificate is checked, for the router or the server");
  }
  if (!o.Token.empty() && o.Token.size() < kShortTokenLength) {
    advice.push_back("the token has only " + std::to_string(o.Token.size()) +
                     (o.Token.size() == 1 ? " character" : " characters") +
                     ": a weak secret, and the log masks it only where it stands as a whole "
                     "value");
  }
  return Passed(detail, advice);
}

// A peer that closes the connection without a word is most often one that
// speaks TLS and was sent plain HTTP.
std::string EmptyReplyAdvice(const std::string& url, std::string_view peer,
                             const std::string& setting) {
  if (url.size() >= 7 && EqualsIgnoreAsciiCase(url.substr(0, 7), "http://")) {
    return "if " + std::string(peer) + " speaks HTTPS, https:// may be meant: correct " + setting;
  }
  return "check " + setting + " and that nothing between closes the connection";
}

// Makes the one login of the whole check: the client stays in the session, and the status read and
// the upload go on using it. A failure is sorted from the most certain cause to the least: a
// refusal, an answer that makes no sense, then the kind of transport failure.
StepResult RouterLogin(const Places& places, Session* s) {
  const Options& o = s->registry.options();
  OrvelClientSettings settings = RouterSettings(o, s->trust);
  std::vector<std::string> advice;
  // Keeps the check's running time bounded: a timeout of 10 s stays, one of 60 s becomes 30 s, and
  // so does zero or a negative one. The advice tells the admin that the service itself keeps the
  // configured value, so the two may behave differently with a slow router.
  if (settings.timeout <= std::chrono::nanoseconds::zero() ||
      settings.timeout > kCheckRouterTimeout) {
    settings.timeout = kCheckRouterTimeout;
    advice.push_back(
        "each router exchange limited to 30 s here; the service waits as -timeout says");
  }
  s->client = NewOrvelClient(settings);
  const SteadyTime start = SteadyClock::now();
  bool refused = false;
  if (s->client->Login(&refused)) {
    return Passed(
        "accepted for user " + o.OrvelUser + " (" + Seconds(SteadyClock::now() - start) + ")",
        advice);
  }
  // Has to come before the other causes: only a refusal gives the status that stands for a wrong
  // password, which tells a caller not to simply try again.
  if (refused) {
    return Failed(kCheckRouterRefused,
                  "the router refused user " + o.OrvelUser + ": check the password",
                  {"the password comes from " + places.PasswordOrigin(s->origins.password),
                   "routers lock an account after a few wrong passwords: correct it before the "
                   "service tries again"});
  }
  const RouterStatus status = s->client->Status();
  const std::string url = MaskUserInfoPasswords(o.OrvelURL);
  // Something answered, but not as the router's interface would. An http_status of 0 means that
  // there is no status to quote, so the message speaks of the answer instead.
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
      // Kept although the step fails: RunCheck returns it with the result, so that the caller can
      // offer the pin to the admin. After any other kind of failure it stays empty.
      s->presented_pin = pin;
      if (pin.empty()) {
        return Failed(kCheckRouterNotReached,
                      "the router's certificate is not trusted: " + status.error,
                      {places.setup() ? "give the CA that signed it with --ca-file, or the pin "
                                        "of the router's key with --router-pin"
                                      : "let this machine trust the CA that signed it (NAME.ca), "
                                        "or pin the router's key with ORVEL_ROUTER_PIN"});
      }
      // Pins were configured and the key matches none of them. Unlike the case below, the advice
      // does not give the new pin as a ready setting, because a changed key may also mean that
      // another machine is answering; the admin has to compare it first.
      if (!s->trust.router_pins.empty()) {
        return Failed(kCheckRouterNotReached,
                      std::string("the router presented a key that ") +
                          (places.setup() ? "--router-pin" : "ORVEL_ROUTER_PIN") +
                          " does not name: " + status.error,
                      {"if the router's certificate was renewed, compare the pin above with the "
                       "router's own page and " +
                           (places.setup() ? "give it with --router-pin"
                                           : "put it in " + places.Setting("ORVEL_ROUTER_PIN")),
                       "if it was not, something stands between this machine and the router"});
      }
      return Failed(kCheckRouterNotReached,
                    "the router's certificate is not trusted: " + status.error,
                    {"most routers make a certificate of their own: if " + pin +
                     " is the pin of your router's key (compare it with the router's own "
                     "page), " +
                     places.SetTo("ORVEL_ROUTER_PIN", pin) +
                     (places.setup() ? "" : "; orvel-agent-setup asks for it")});
    case PeerFailureKind::kUnreachable:
      return Failed(kCheckRouterNotReached, "no answer from the router: " + status.error,
                    {"check " + places.Setting("ORVEL_URL") +
                     ", that the router is on, and that this machine reaches it"});
    case PeerFailureKind::kNoAnswer:
      // Splits the case in two: a connection closed without a byte points to the wrong scheme, a
      // wait that ran out points to a slow router.
      if (status.failure.empty_reply) {
        return Failed(kCheckRouterNotReached,
                      "the router answered with nothing, closing the connection: " + status.error,
                      {EmptyReplyAdvice(o.OrvelURL, "the router's web interface",
                                        places.Setting("ORVEL_URL"))});
      }
      return Failed(kCheckRouterNotReached, "the router did not answer in time: " + status.error,
                    {"a slow router may need a longer -timeout (" +
                     places.Setting("ORVEL_AGENT_OPTS") + ")"});
    default:
      return Failed(kCheckRouterNotReached, "the exchange with the router failed: " + status.error,
                    {"check that " + url + " is the router's web interface"});
  }
}

// Collects one sample through a counting wrapper and judges the step by the counts, since the
// sample has figures even where the router gave no answer. No answer at all fails the step; 4 of 5
// pass with a note that the rest are fallback figures.
StepResult StatusRead(Session* s) {
  CountingRouter router(*s->client);
  LinuxHostStats host;
  const MonitorPayload sample = FormatMonitoringData(router, host);
  std::string err;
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

// Shared by the upload and the channel, which talk to the same server. A refused token is looked
// for first: the server was reached and trusted then, so advice on its address or certificate
// would mislead.
std::vector<std::string> ServerAdvice(const PeerFailure& failure, const Places& places,
                                      const Session& s) {
  if (TokenRefused(failure)) {
    return {"the token comes from " + places.TokenOrigin(s.origins.token) +
            ": it must be this host's token on the Vantle server"};
  }
  switch (failure.kind) {
    case PeerFailureKind::kCertificate:
      return {"if the server's certificate comes from a private CA, " + places.CaPlace(),
              "if its name does not match, give the server by the name its certificate holds"};
    case PeerFailureKind::kNoAnswer:
      if (failure.empty_reply) {
        return {EmptyReplyAdvice(s.registry.options().Server, "the server",
                                 places.Setting("VANTLE_SERVER"))};
      }
      // Apart from the empty reply, a server that gives no answer gets the same advice as one that
      // was not reached.
      [[fallthrough]];
    case PeerFailureKind::kUnreachable:
      return {"check " + places.Setting("VANTLE_SERVER") +
              " and that this machine reaches the server"};
    default:
      return {"check " + places.Setting("VANTLE_SERVER") +
              ": the server's base address, such as https://monitor.example.net"};
  }
}

StepResult Upload(const Places& places, Session* s) {
  CountingRouter router(*s->client);
  const SteadyTime start = SteadyClock::now();
  // Uses the client that RouterLogin left logged in, so no second login is made for the upload.
  const UploadOutcome outcome = ReportBasicInfo(router, {.server = s->server});
  if (outcome.ok()) {
    return Passed(outcome.status_text + " (" + Seconds(SteadyClock::now() - start) + ")");
  }
  // Three degrees of failure: the token refused, another answer whose status is quoted, and no
  // answer, where only the cause and the transport's error text can be given.
  std::string detail;
  if (TokenRefused(outcome.failure)) {
    detail = "the server refused the token (" + outcome.status_text + ")";
  } else if (outcome.answered) {
    detail = "the server answered " + outcome.status_text;
  } else {
    detail = ServerCause(outcome.failure) + ": " + outcome.error;
  }
  return Failed(kCheckUpload, detail, ServerAdvice(outcome.failure, places, *s));
}

// Opens a connection, writes the sample from StatusRead and closes again. No reply is read, so a
// pass means that the upgrade and the write succeeded, not that the server has stored the sample.
StepResult Channel(const Places& places, Session* s) {
  ChannelSettings settings;
  settings.server = s->server;
  // The address is generated with the token, and it is shown both on success and on failure, so it
  // is masked once here.
  const std::string url =
      MaskSecrets(GenerateWSURL(s->server.url, s->server.token), s->server.token);
  std::string err;
  PeerFailure failure;
  const SteadyTime start = SteadyClock::now();
  const std::shared_ptr<WebSocketConn> conn =
      DialReportChannel(settings, nullptr, nullptr, &err, &failure);
  if (!conn) {
    const std::string detail = TokenRefused(failure) ? "the server refused the token: " + err
                                                     : ServerCause(failure) + ": " + err;
    return Failed(kCheckChannel, detail + " (" + url + ")", ServerAdvice(failure, places, *s));
  }
  // An absolute time, so it is set just before the write; set earlier, it would lose the time
  // spent connecting.
  conn->SetWriteDeadline(SteadyClock::now() + settings.write_deadline);
  const bool written = conn->WriteText(s->sample_json + "\n", &err);
  // Closed before the result is looked at, so that both outcomes end the connection.
  conn->CloseTransport();
  if (!written) {
    return Failed(kCheckChannel, "connected, but the sample could not be written: " + err,
                  {"check the server and the network"});
  }
  return Passed("connected to " + url + ", upgraded, one sample written (" +
                Seconds(SteadyClock::now() - start) + ")");
}

// Writes step lines in columns, with what the agent logged under a step
// that failed.
class Report {
 public:
  // Keeps a reference to the function, not a copy: it has to be a named object that outlives the
  // report. RunCheck declares `out` first for that reason, and a lambda passed directly would
  // leave the reference dangling.
  explicit Report(const std::function<void(std::string_view)>& out) : out_(out) {}

  // Advice follows either outcome, but the log lines only a failure, where they help to find the
  // cause.
  void Step(std::string_view name, const StepResult& result,
            const std::vector<std::string>& log_lines) {
    Line(name, result.ok ? "ok" : "FAIL", result.detail);
    for (const std::string& advice : result.advice) out_(Indent() + "- " + advice);
    if (result.ok) return;
    for (const std::string& line : log_lines) out_(Indent() + "the agent logs: " + line);
  }
  void Skipped(std::string_view name) { Line(name, "skip", "not run after the failure above"); }
  // The name may have at most 15 characters and the verdict at most 6: the padding is an unsigned
  // difference, which would wrap to a huge count for a longer one. "configuration" has 13 and gets
  // two spaces.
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
  // 2 + 15 + 6 = 23 spaces, which puts advice and log lines under the detail column.
  static std::string Indent() { return std::string(2 + kNameWidth + kVerdictWidth, ' '); }
  const std::function<void(std::string_view)>& out_;
};

// The agent's log lines while a step runs, without their line ends.
class LogCollector {
 public:
  // The sink is global and captures `this`, so the collector must neither be copied nor moved, and
  // the destructor takes the sink out before the lines are gone. While it lives, log lines are
  // collected here.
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

// Also used by the command's main for the lines that do not pass through RunCheck.
std::string PrintableLine(std::string_view line) { return QuoteString(line, QuoteStyle::kBare); }

CheckResult RunCheck(const CheckInput& input,
                     const std::function<void(std::string_view line)>& print) {
  // Every line goes out here, whatever peer or file its parts came from.
  const std::function<void(std::string_view)> out = [&print](std::string_view line) {
    print(PrintableLine(line));
  };
  Report report(out);
  const Places places(input);
  Session session;
  LogCollector log;
  out("orvel-agent-check: " + input.origin);

  using StepFn = std::function<StepResult()>;
  // The order is the order of dependence, and configuration has to stay first, because the offline
  // test below goes by position. The lambdas capture locals by reference and are called only
  // within this function.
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
    // Compares addresses, which works because the loop takes each entry by reference; a copy would
    // never equal the first one. The status stays at passed, so each later step gets this line and
    // not the one about a failure.
    if (input.offline && &step != &steps[0]) {
      report.Line(step.name, "skip",
                  "not run: --offline reaches neither the router nor the server");
      continue;
    }
    const StepResult result = step.run();
    // Emptied after every step, passed or not, so that lines logged during a passed step do not
    // turn up under a later failure.
    report.Step(step.name, result, log.Take());
    if (!result.ok) {
      status = result.status;
      failed_step = step.name;
    }
  }
  // A passed offline run has a verdict of its own, since it shows only that the settings can be
  // used, not that the service will report.
  if (status == kCheckPassed && input.offline) {
    report.Line("verdict", "ok",
                "the configuration can be used; the router and the server were not reached");
  } else if (status == kCheckPassed) {
    report.Line("verdict", "ok",
                "every step passed: the service will report with this configuration");
  } else {
    report.Line("verdict", "FAIL",
                "the " + failed_step + " failed (exit status " + std::to_string(status) + ")");
  }
  // The pin goes back whatever the status: it is filled just when the login failed over the
  // certificate, which is when the caller wants it.
  return {status, session.presented_pin};
}

}  // namespace orvel
