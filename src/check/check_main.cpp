// orvel-agent-check: runs what an orvel-agent service does once and says
// which step fails and what to do (check/check_run.h).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "agent/environment.h"
#include "agent/options.h"
#include "check/check_run.h"
#include "check/health.h"
#include "check/instance.h"
#include "platform/log.h"
#include "platform/quote.h"
#include "platform/small_file.h"

namespace {

// main prints this to stdout for a help request, and to stderr when an option lacks its value. The
// numbers in its two exit status lists have to agree with the constants that main and HealthMain
// return, because scripts go by what is promised here.
constexpr char kUsage[] =
    R"(Usage: orvel-agent-check [--instance NAME [--config-dir DIR]] [--write-pin FILE]
                          [--offline] [--advice setup] [AGENT OPTIONS]
       orvel-agent-check --health [--delivering] [--instance NAME | --pid PID]

Runs once, in the service's order, what an orvel-agent service does: the router
login, one status read, the upload of the host description, and the report
channel with one sample. Prints one line per step and a verdict, and says what
to do about a step that fails. Reads the router and changes nothing on it;
sends the server one host description and one sample. Never runs for more
than a few minutes, and never shows a password or a token.

  --instance NAME   check the installed instance NAME as orvel-agent@NAME
                    runs it: the settings of DIR/NAME.env, the password,
                    token and private CA of DIR/NAME.pwd, NAME.token and
                    NAME.ca (root only, as the files are); agent options
                    given after it override the instance's
  --config-dir DIR  where the instances' files are (default /etc/orvel-agent)
  --write-pin FILE  write to FILE the pin (sha256//BASE64) of the key that
                    the router presented when its certificate was not
                    trusted, or nothing when it was not refused for that
                    (orvel-agent-setup asks the admin about that pin)
  --offline         the configuration step alone: options, settings file,
                    secrets, pin and CA, without reaching the router or the
                    server; ends at once with that step's status
  --advice setup    give the advice in orvel-agent-setup's flags (--router,
                    --options, --router-pin, ...) instead of the settings
                    file's variables, for the setup that checks the files
                    it is about to install
  -h, --help        print this text

Without --instance it takes the agent's options and environment as
orvel-agent takes them (see orvel-agent(1)).

With --health it only asks a running agent, in well under a second and with
no network and no secret, whether it is alive (its loop made progress within
its bound: the interval and the watchdog's period), or with --delivering
whether a sample also reached the server within the last three intervals.
It takes the agent of the unit's instance NAME, the agent with process ID
PID, or else the one agent running; it prints one line with the state, the
cause and the counters. Exit status: 0 it holds; 1 it does not (the line says
why); 2 a usage error, or several agents run and none is named; 3 no running
agent found.

Exit status: 0 every step passed (with --offline: the configuration can be
used); 2 the configuration cannot be used (an option, or words the agent
would not use, the settings file, a secret, the pin or the CA); 3 the router refused
the user name or password; 4 the router was not reached or its certificate
is not trusted; 5 the router answered no status call; 6 the upload failed
(the server not reached, not trusted, or refusing the token); 7 the report
channel failed (connect, upgrade or the sample).
)";

bool IsHelp(const std::string& arg) { return arg == "-h" || arg == "--help" || arg == "-help"; }

// Every line the check prints but its usage goes out made printable.
void PrintError(const std::string& text) {
  std::fprintf(stderr, "%s\n", orvel::PrintableLine("orvel-agent-check: " + text).c_str());
}

// `line` serves twice: it holds the parse error first, and after a good parse the one line about
// the agent's state. Only that second line goes to stdout, so a caller reading stdout never gets a
// usage error there.
int HealthMain(const std::vector<std::string>& words) {
  orvel::HealthRequest request;
  std::string line;
  if (!orvel::ParseHealthRequest(words, &request, &line)) {
    PrintError(line);
    std::fputs(kUsage, stderr);
    return orvel::kHealthUsage;
  }
  const int status = orvel::JudgeRunningAgent(request, orvel::StateLocations(), &line);
  std::printf("%s\n", orvel::PrintableLine(line).c_str());
  return status;
}

// The pin file's text: an empty one says that no pin was refused.
std::string PinFileText(const std::string& pin) { return pin.empty() ? "" : pin + "\n"; }

}  // namespace

int main(int argc, char** argv) {
  using namespace orvel;
  const std::vector<std::string> args(argv, argv + argc);
  // Looked at before any other option, because a health request has a command line of its own: its
  // --instance and --pid are parsed by ParseHealthRequest, not by the loop below.
  if (const std::vector<std::string> words(args.begin() + 1, args.end()); AsksForHealth(words)) {
    return HealthMain(words);
  }
  std::string instance;
  std::string config_dir(kConfigDir);
  std::string pin_file;
  std::string advice;
  bool offline = false;
  // The check's own options have to come first: the loop stops at the first word it does not know,
  // and that word and all after it go to the agent's parser. Of `--offline -server X --instance
  // a`, only --offline is taken here and the other four words are passed on.
  size_t next = 1;
  for (; next < args.size(); ++next) {
    const std::string& arg = args[next];
    if (IsHelp(arg)) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--offline") {
      offline = true;
      continue;
    }
    // Only the two-word form matches: `--instance=a` is an unknown word and ends the loop. An
    // option given twice keeps its last value.
    std::string* value = arg == "--instance"     ? &instance
                         : arg == "--config-dir" ? &config_dir
                         : arg == "--write-pin"  ? &pin_file
                         : arg == "--advice"     ? &advice
                                                 : nullptr;
    if (value == nullptr) break;
    // Tested before the increment below, which would otherwise read past the end. The next word is
    // then taken as it stands, even when it begins with a hyphen.
    if (next + 1 == args.size()) {
      PrintError(arg + " needs a value");
      std::fputs(kUsage, stderr);
      return kCheckConfiguration;
    }
    *value = args[++next];
  }
  if (!advice.empty() && advice != "setup") {
    PrintError("--advice takes only \"setup\", not " + QuoteString(advice));
    return kCheckConfiguration;
  }
  const std::vector<std::string> agent_args(args.begin() + static_cast<ptrdiff_t>(next),
                                            args.end());
  // The agent's own help request asks for this program's help here.
  {
    // The loop above sees a help word only before the first agent option, so this trial parse
    // finds one further on, as in `-insecure -h`. It has a registry of its own to leave `input`
    // untouched, and ignores errors: RunCheck parses the same words again and reports them as a
    // failed configuration step.
    OptionRegistry scratch;
    std::string ignored;
    std::vector<std::string> probe = {args[0]};
    probe.insert(probe.end(), agent_args.begin(), agent_args.end());
    if (ParseCommandLine(probe, &scratch, &ignored) == ParseOutcome::kHelp) {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }

  CheckInput input;
  if (instance.empty()) {
    input.args = {args[0]};
    input.args.insert(input.args.end(), agent_args.begin(), agent_args.end());
    input.getenv = [](const char* name) { return std::getenv(name); };
    // Reads the environment through input.getenv, so it has to follow the line that sets it.
    input.credentials = ServiceCredentials(input.getenv);
    input.origin = "the options and the environment given";
  } else {
    std::string err;
    // The agent options given by hand go along, to be combined with the instance's own. On failure
    // no step runs and no pin file is written.
    if (!UseInstance(config_dir, instance, agent_args, &input, &err)) {
      PrintError(err);
      return kCheckConfiguration;
    }
    // A setup checks an instance that it has not started yet.
    if (advice != "setup") {
      // This line does not pass through RunCheck, which makes its own lines printable, so it is
      // done here.
      std::printf("%s\n", PrintableLine(RunningInstanceLine(instance, StateLocations())).c_str());
    }
  }
  input.offline = offline;
  if (advice == "setup") input.advice = AdviceFor::kSetup;
  // The lines arrive printable and are written by length, since a string_view need not end in a
  // null byte. The flush shows each result at once even through a pipe, while a later step may
  // still be waiting on the network.
  const CheckResult result = RunCheck(input, [](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  });
  std::string err;
  // Done whatever the verdict, so that a pin left by an earlier run is not taken for this one's. A
  // write failure is only printed: the exit status stays that of the check, and a caller that
  // needs the pin cannot learn of the failure from it.
  if (!pin_file.empty() && !WriteWholeFile(pin_file, PinFileText(result.presented_pin), &err)) {
    PrintError("cannot write " + QuoteString(pin_file) + ": " + err);
  }
  return result.status;
}
