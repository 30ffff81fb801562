#include "agent/options.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <type_traits>
#include <utility>

#include "platform/flag_values.h"
#include "platform/quote.h"
#include "platform/secret_mask.h"

namespace orvel {
namespace {

// The period is later used as int64 nanoseconds.
constexpr int64_t kMaxTickMillis = std::numeric_limits<int64_t>::max() / 1'000'000;
// The basic-information threshold is info-interval * 60 seconds in int64.
constexpr int64_t kMaxInfoMinutes = std::numeric_limits<int64_t>::max() / 60;
// Division truncates toward zero, so this is -153722867280912930; times 60 it gives
// -9223372036854775800, which still fits, while one minute less would not.
constexpr int64_t kMinInfoMinutes = std::numeric_limits<int64_t>::min() / 60;

// Only the static type of the pointer matters: Register visits the field variant and overload
// resolution picks the tag. A new member type needs an overload here and its own branch in TextOf
// and Set, whose last branch is meant for bool.
OptionType TypeOf(const std::string Options::*) { return OptionType::kText; }
OptionType TypeOf(const std::chrono::nanoseconds Options::*) { return OptionType::kDuration; }
OptionType TypeOf(const double Options::*) { return OptionType::kFloat; }
OptionType TypeOf(const int64_t Options::*) { return OptionType::kInt; }
OptionType TypeOf(const bool Options::*) { return OptionType::kBool; }

std::string_view ValueWord(OptionType type) {
  switch (type) {
    case OptionType::kText:
      return "string";
    case OptionType::kDuration:
      return "duration";
    case OptionType::kFloat:
      return "float";
    case OptionType::kInt:
      return "int";
    case OptionType::kBool:
      break;
  }
  return "";
}

// UsageListing compares this with a default's text to decide whether to print it, so the spelling
// must equal what TextOf gives for zero, such as "0s" for a duration.
std::string_view ZeroText(OptionType type) {
  switch (type) {
    case OptionType::kText:
      return "";
    case OptionType::kDuration:
      return "0s";
    case OptionType::kFloat:
    case OptionType::kInt:
      return "0";
    case OptionType::kBool:
      break;
  }
  return "false";
}

// contrib/orvel-agent-setup refuses these in its --options, taking them from
// its generated block (check/setup_rules.cpp): change both through
// ORVEL_UPDATE_DOCS=1.
constexpr std::string_view kSecretOptions[] = {"orvel-pwd", "token"};

// A rejected value may itself be a secret option written with its value, as
// in "-interval -token=X": the error then shows "-token=******".
std::string MaskSecretAssignment(std::string_view value) {
  // Two hyphens at most are skipped, as in the parser; a third stays in the name, so "---token"
  // matches no option.
  size_t hyphens = 0;
  while (hyphens < value.size() && hyphens < 2 && value[hyphens] == '-') ++hyphens;
  const size_t eq = value.find('=');
  if (hyphens == 0 || eq == std::string_view::npos ||
      !IsSecretOption(value.substr(hyphens, eq - hyphens))) {
    return std::string(value);
  }
  // Everything after the first '=' is replaced, even an empty value, so the mask tells nothing of
  // its length: "--orvel-pwd=a b=c" becomes "--orvel-pwd=******".
  return std::string(value.substr(0, eq + 1)) + std::string(kSecretMask);
}

}  // namespace

bool IsSecretOption(std::string_view name) {
  return std::find(std::begin(kSecretOptions), std::end(kSecretOptions), name) !=
         std::end(kSecretOptions);
}

std::chrono::milliseconds TickPeriod(double interval) {
  // The largest accepted period is 9223372036854 ms. Comparing with that plus one, which a double
  // holds exactly, still admits fractions that truncate down to it.
  const double millis = 1000 * interval;
  // Also rejects NaN; the upper bound keeps the conversion defined.
  if (!(millis >= 1) || millis >= static_cast<double>(kMaxTickMillis + 1)) {
    return std::chrono::milliseconds::zero();
  }
  return std::chrono::milliseconds(static_cast<int64_t>(millis));
}

// The calls set the order that list() reports. options_ already holds its member defaults here,
// and Register reads them. Names and help texts are kept as views, so they must outlive the
// registry, as literals do.
OptionRegistry::OptionRegistry() {
  Register("orvel-url", "Orvel路由器地址", &Options::OrvelURL);
  Register("orvel-user", "Orvel用户名", &Options::OrvelUser);
  Register("orvel-pwd", "Orvel密码", &Options::OrvelPwd);
  Register("timeout", "API超时时间", &Options::Timeout);
  Register("server", "Vantle服务器地址", &Options::Server);
  Register("token", "Vantle Token", &Options::Token);
  Register("interval", "WS上报间隔(秒)", &Options::Interval);
  Register("info-interval", "基础信息上报间隔(分钟)", &Options::InfoInterval);
  Register("insecure", "忽略SSL证书验证", &Options::Insecure);
  Register("test", "测试模式", &Options::Test);
}

// infos_ and fields_ grow together, so one index serves both. The default text is taken now,
// before any Set can change the member.
void OptionRegistry::Register(std::string_view name, std::string_view help, Field field) {
  const OptionType type = std::visit([](auto member) { return TypeOf(member); }, field);
  infos_.push_back(OptionInfo{name, help, TextOf(field), type});
  fields_.push_back(field);
}

int OptionRegistry::IndexOf(std::string_view name) const {
  for (size_t i = 0; i < infos_.size(); ++i) {
    if (infos_[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

// infos_ grows only in the constructor, so a later Set does not invalidate the returned pointer.
const OptionInfo* OptionRegistry::Find(std::string_view name) const {
  const int i = IndexOf(name);
  return i < 0 ? nullptr : &infos_[static_cast<size_t>(i)];
}

std::string OptionRegistry::TextOf(const Field& field) const {
  return std::visit(
      [this](auto member) -> std::string {
        const auto& value = options_.*member;
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return value;
        } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
          return FormatDuration(value);
        } else if constexpr (std::is_same_v<T, double>) {
          return FormatDouble(value);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return std::to_string(value);
        } else {
          return value ? "true" : "false";
        }
      },
      field);
}

std::optional<std::string> OptionRegistry::ValueText(std::string_view name) const {
  const int i = IndexOf(name);
  if (i < 0) return std::nullopt;
  return TextOf(fields_[static_cast<size_t>(i)]);
}

bool OptionRegistry::Set(std::string_view name, std::string_view text, std::string* reason) {
  const int i = IndexOf(name);
  if (i < 0) {
    reason->assign(kParseError);
    return false;
  }
  return std::visit(
      [this, text, reason](auto member) -> bool {
        using T = std::decay_t<decltype(options_.*member)>;
        // Parsed into a local first, so a failed parse or range check leaves the stored option
        // untouched.
        T value{};
        if constexpr (std::is_same_v<T, std::string>) {
          value = std::string(text);
        } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
          if (!ParseDuration(text, &value, reason)) return false;
        } else if constexpr (std::is_same_v<T, double>) {
          if (!ParseDouble(text, &value, reason)) return false;
          // Comparing member pointers ties the check to this one option; another double would not
          // be held to a tick period. NaN and infinity parse as doubles and are refused here.
          if (member == &Options::Interval &&
              TickPeriod(value) <= std::chrono::milliseconds::zero()) {
            reason->assign(kOutOfRange);
            return false;
          }
        } else if constexpr (std::is_same_v<T, int64_t>) {
          if (!ParseInt64(text, &value, reason)) return false;
          // Minutes are bounded on both sides, but zero and negative values pass.
          // 153722867280912931 * 60 would exceed int64.
          if (member == &Options::InfoInterval &&
              (value > kMaxInfoMinutes || value < kMinInfoMinutes)) {
            reason->assign(kOutOfRange);
            return false;
          }
        } else {
          if (!ParseBool(text, &value, reason)) return false;
        }
        options_.*member = std::move(value);
        return true;
      },
      fields_[static_cast<size_t>(i)]);
}

std::string UsageListing(const OptionRegistry& registry, std::string_view program_name) {
  std::vector<const OptionInfo*> sorted;
  for (const OptionInfo& info : registry.list()) sorted.push_back(&info);
  std::sort(sorted.begin(), sorted.end(),
            [](const OptionInfo* a, const OptionInfo* b) { return a->name < b->name; });

  std::string out = "Usage of ";
  out.append(program_name);
  out.append(":\n");
  for (const OptionInfo* info : sorted) {
    out.append("  -");
    out.append(info->name);
    if (info->type != OptionType::kBool) {
      out.push_back(' ');
      out.append(ValueWord(info->type));
    }
    out.append("\n    \t");
    out.append(info->help);
    if (info->default_text != ZeroText(info->type)) {
      out.append(" (default ");
      out.append(info->type == OptionType::kText ? QuoteString(info->default_text)
                                                 : info->default_text);
      out.push_back(')');
    }
    out.push_back('\n');
  }
  return out;
}

ParseOutcome ParseCommandLine(const std::vector<std::string>& args, OptionRegistry* registry,
                              std::string* stderr_text, ParseDetails* details) {
  stderr_text->clear();
  ParseDetails seen;
  const std::string_view program = args.empty() ? std::string_view() : args[0];
  const auto fail = [&](std::string_view message) {
    stderr_text->assign(message);
    stderr_text->push_back('\n');
    stderr_text->append(UsageListing(*registry, program));
    return ParseOutcome::kError;
  };

  size_t next = 1;
  while (next < args.size()) {
    const std::string_view arg = args[next];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t hyphens = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {  // "--" ends the options and is consumed with them
        ++next;
        break;
      }
      hyphens = 2;
    }
    std::string_view name = arg.substr(hyphens);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + std::string(arg));
    }
    ++next;

    std::optional<std::string_view> value;
    SecretValueSpan value_at{next - 1, 0};
    if (const size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      value_at.offset = hyphens + eq + 1;
      name = name.substr(0, eq);
    }
    const OptionInfo* info = registry->Find(name);
    if (info == nullptr) {
      if (name == "h" || name == "help") {
        stderr_text->assign(UsageListing(*registry, program));
        return ParseOutcome::kHelp;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }

    std::string reason;
    if (info->type == OptionType::kBool) {
      // A bare boolean means true and never takes the next argument.
      if (value && !registry->Set(name, *value, &reason)) {
        return fail("invalid boolean value " + QuoteString(MaskSecretAssignment(*value)) +
                    " for -" + std::string(name) + ": " + reason);
      }
      if (!value) registry->Set(name, "true", &reason);
      seen.given.emplace_back(name);
      continue;
    }
    if (!value) {
      if (next >= args.size()) return fail("flag needs an argument: -" + std::string(name));
      value_at = SecretValueSpan{next, 0};
      value = args[next++];
    }
    if (!registry->Set(name, *value, &reason)) {
      return fail("invalid value " + QuoteString(MaskSecretAssignment(*value)) + " for flag -" +
                  std::string(name) + ": " + reason);
    }
    seen.given.emplace_back(name);
    if (IsSecretOption(name)) seen.secret_values.push_back(value_at);
    if (name == "orvel-url" || name == "server") {
      for (const auto& [offset, length] : UserInfoPasswordSpans(*value)) {
        seen.secret_values.push_back({value_at.arg, value_at.offset + offset, length});
      }
    }
  }
  seen.unused_from = std::min(next, args.size());
  if (details != nullptr) *details = std::move(seen);
  return ParseOutcome::kOk;
}

}  // namespace orvel
