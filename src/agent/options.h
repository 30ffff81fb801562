// The agent's command-line options: the settings record `Options`, the
// registry that names each option and reads its value from text, the parser
// for the argument vector and the usage listing. Parsing happens once on the
// main thread before anything else runs; afterwards the registry is only read,
// from any thread. The registry owns its `Options`.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvel {

// Members carry the defaults the agent runs with when no option is given.
struct Options {
  std::string OrvelURL = "https://192.168.1.1";
  std::string OrvelUser = "admin";
  std::string OrvelPwd = "tulip";
  std::chrono::nanoseconds Timeout = std::chrono::seconds(10);
  std::string Server = "https://192.168.1.100";
  std::string Token = "481203";
  double Interval = 5;       // seconds between samples
  int64_t InfoInterval = 1;  // minutes between basic-information uploads
  bool Insecure = false;
  bool Test = false;
};

enum class OptionType { kText, kDuration, kFloat, kInt, kBool };

struct OptionInfo {
  std::string_view name;
  std::string_view help;
  std::string default_text;  // the value's text form when it was registered
  OptionType type;
};

class OptionRegistry {
 public:
  // Registers all options, holding their defaults.
  OptionRegistry();

  const Options& options() const { return options_; }
  // Every option, in registration order.
  const std::vector<OptionInfo>& list() const { return infos_; }
  // The option called exactly `name`, or nullptr.
  const OptionInfo* Find(std::string_view name) const;
  // The current value as text ("true"/"false", the text itself, "10s", "5",
  // "1"), or nothing for an unknown name.
  std::optional<std::string> ValueText(std::string_view name) const;
  // Reads `text` as the option's type and stores it. On failure nothing
  // changes and *reason is "parse error" or "value out of range" (also for an
  // `interval` without a usable tick period, or an `info-interval` whose
  // seconds do not fit int64).
  bool Set(std::string_view name, std::string_view text, std::string* reason);

 private:
  using Field = std::variant<std::string Options::*, std::chrono::nanoseconds Options::*,
                             double Options::*, int64_t Options::*, bool Options::*>;

  void Register(std::string_view name, std::string_view help, Field field);
  std::string TextOf(const Field& field) const;
  // Index into infos_ and fields_, or -1.
  int IndexOf(std::string_view name) const;

  Options options_;
  std::vector<OptionInfo> infos_;
  std::vector<Field> fields_;
};

enum class ParseOutcome { kOk, kHelp, kError };

// True for the options whose values must never be shown: orvel-pwd, token.
bool IsSecretOption(std::string_view name);

// Where the parser took a secret from: args[arg], `length` bytes from byte
// `offset` (npos: to its end). A secret option's value, or the password of
// the user information in -orvel-url's or -server's value.
struct SecretValueSpan {
  size_t arg;
  size_t offset;
  size_t length = std::string::npos;
  bool operator==(const SecretValueSpan&) const = default;
};

// What the parser saw besides the values themselves.
struct ParseDetails {
  std::vector<SecretValueSpan> secret_values;
  std::vector<std::string> given;  // names of the options set on the command line
  // The first argument the options did not take: parsing stops at a word
  // that is no option (a bare boolean never takes the next word), and after
  // "--". args.size() when every argument was an option or its value.
  size_t unused_from = 0;
};

// Parses args[1..] (args[0] is the program name) into `registry`. Sets
// *stderr_text to exactly what belongs on standard error: nothing for kOk,
// the usage listing for kHelp, the message, a newline and the usage listing
// for kError. The caller exits 0 on kHelp and 2 on kError. `details`, when
// given, is filled for kOk.
ParseOutcome ParseCommandLine(const std::vector<std::string>& args, OptionRegistry* registry,
                              std::string* stderr_text, ParseDetails* details = nullptr);

// "Usage of <program>:" and each option by ascending name with its help text
// and, where it is not the type's zero value, its default.
std::string UsageListing(const OptionRegistry& registry, std::string_view program_name);

// The sample period: `interval` seconds truncated toward zero to whole
// milliseconds, or zero when that is not a positive period whose nanoseconds
// fit int64.
std::chrono::milliseconds TickPeriod(double interval);

}  // namespace orvel
