// The command line and the option value readers. The input split at NUL
// bytes is the argument vector (its first piece the program name). Besides
// not crashing: every value a reader accepts reads back the same from its
// canonical text, every option the parser leaves set does too, the outcome
// and the standard-error text agree, quoted texts are valid UTF-8 without
// control bytes, and the accepted interval gives a tick schedule whose first
// tick lies ahead.
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/options.h"
#include "agent/ticker.h"
#include "check.h"
#include "platform/flag_values.h"
#include "platform/quote.h"
#include "platform/utf8.h"

namespace orvel {
namespace {

using fuzz::Check;

void CheckValueReaders(std::string_view text) {
  std::string reason;
  std::chrono::nanoseconds d;
  if (ParseDuration(text, &d, &reason)) {
    std::chrono::nanoseconds again;
    Check(ParseDuration(FormatDuration(d), &again, &reason) && again == d,
          "a duration reads back from its canonical text");
  } else {
    Check(reason == kParseError, "a bad duration is a parse error");
  }

  double v;
  reason.clear();
  if (ParseDouble(text, &v, &reason)) {
    if (!std::isnan(v)) {
      double again;
      Check(ParseDouble(FormatDouble(v), &again, &reason) && again == v &&
                std::signbit(again) == std::signbit(v),
            "a double reads back from its canonical text");
    }
    (void)TickPeriod(v);
  } else {
    Check(reason == kParseError || reason == kOutOfRange, "a bad double has a reason");
  }

  int64_t i;
  reason.clear();
  if (ParseInt64(text, &i, &reason)) {
    int64_t again;
    Check(ParseInt64(std::to_string(i), &again, &reason) && again == i,
          "an integer reads back from its decimal text");
  } else {
    Check(reason == kParseError || reason == kOutOfRange, "a bad integer has a reason");
  }

  bool b;
  (void)ParseBool(text, &b, &reason);

  const std::string quoted = QuoteString(text);
  Check(IsValidUtf8(quoted), "a quoted text is valid UTF-8");
  for (const char c : quoted) {
    const auto u = static_cast<unsigned char>(c);
    Check(u >= 0x20 && u != 0x7f, "a quoted text holds no control byte");
  }
}

}  // namespace
}  // namespace orvel

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvel;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  for (size_t start = 0; start <= input.size();) {
    const size_t nul = input.find('\0', start);
    const size_t end = nul == std::string_view::npos ? input.size() : nul;
    args.emplace_back(input.substr(start, end - start));
    start = end + 1;
  }
  for (const std::string& arg : args) CheckValueReaders(arg);

  OptionRegistry registry;
  std::string stderr_text;
  const ParseOutcome outcome = ParseCommandLine(args, &registry, &stderr_text);
  const std::string usage = UsageListing(registry, args[0]);
  switch (outcome) {
    case ParseOutcome::kOk:
      Check(stderr_text.empty(), "nothing on standard error after a good command line");
      break;
    case ParseOutcome::kHelp:
      Check(stderr_text == usage, "help is the usage listing");
      break;
    case ParseOutcome::kError:
      Check(stderr_text.ends_with("\n" + usage), "an error ends with the usage listing");
      break;
  }

  // The reporting loop's schedule from the interval as the loop computes it.
  const std::chrono::milliseconds period = TickPeriod(registry.options().Interval);
  Check(period > std::chrono::milliseconds::zero(),
        "an accepted interval gives a usable tick period");
  const SteadyTime start = SteadyClock::now();
  Ticker ticker(period, start);
  Check(ticker.NextTick(start) > start, "the first tick lies ahead");
  (void)ticker.NextTick(start + std::chrono::hours(24 * 365));

  // Whatever the parser stored, the registry's own text of it reads back.
  for (const OptionInfo& info : registry.list()) {
    const std::string before = *registry.ValueText(info.name);
    std::string reason;
    Check(registry.Set(info.name, before, &reason), "an option's value text is accepted");
    Check(*registry.ValueText(info.name) == before, "an option's value text reads back the same");
  }
  return 0;
}
