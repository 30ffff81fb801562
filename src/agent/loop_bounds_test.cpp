#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include "agent/agent.h"
#include "agent/bounds_table.h"
#include "fakes/doc_section.h"

namespace orvel {
namespace {

using std::chrono::seconds;

// The unit's WatchdogSec=, as the unit file states it.
std::optional<seconds> UnitWatchdog() {
  std::ifstream unit(ORVEL_SOURCE_DIR "/contrib/orvel-agent@.service");
  const std::string text((std::istreambuf_iterator<char>(unit)), std::istreambuf_iterator<char>());
  std::smatch match;
  if (!std::regex_search(text, match, std::regex("\nWatchdogSec=([0-9]+)\n"))) return std::nullopt;
  return seconds(std::stoll(match[1]));
}

// The packaged unit kills an agent that sends no ping within WatchdogSec=.
// Each step of the loop pings when it ends, so the watchdog must allow the
// longest step, as the agent builds its settings, twice over: else a healthy
// agent waiting on a silent server would be killed. The agent asks for more
// itself when a -timeout needs it; with the default it must not have to.
TEST(LoopBoundsTest, ThePackagedWatchdogCoversTwiceTheLongestStep) {
  const std::optional<seconds> watchdog = UnitWatchdog();
  ASSERT_TRUE(watchdog) << "no WatchdogSec= in the unit";
  Options defaults;
  const LoopSettings settings = AgentLoopSettings(ServerAccess{"https://s", "t", false});
  const std::chrono::milliseconds longest = LongestLoopStep(settings, defaults.Timeout);
  EXPECT_GE(*watchdog, 2 * longest) << "longest step " << longest.count() << " ms";
}

// The longest step comes from the settings the agent runs with: changing a
// bound there changes the watchdog's need.
TEST(LoopBoundsTest, TheLongestStepFollowsTheSettings) {
  LoopSettings settings = AgentLoopSettings(ServerAccess{"https://s", "t", false});
  const auto base = LongestLoopStep(settings, seconds(10));
  EXPECT_EQ(base, std::max({settings.upload.timeout, settings.channel.write_deadline,
                            settings.channel.dial.Attempt()}));
  settings.channel.dial.upgrade += seconds(40);
  EXPECT_EQ(LongestLoopStep(settings, seconds(10)), settings.channel.dial.Attempt());
  settings.upload.timeout = seconds(100);
  EXPECT_EQ(LongestLoopStep(settings, seconds(10)), seconds(100));
  EXPECT_EQ(LongestLoopStep(settings, seconds(150)), seconds(150));
  EXPECT_EQ(LongestLoopStep(settings, seconds(0)), seconds(100)) << "-timeout 0 sets no bound";
}

// The bounds an admin and a developer read are the code's own: the tables in
// README.md and docs/development.md are generated from it (ORVEL_UPDATE_DOCS=1
// writes them) and must still say what it holds.
TEST(LoopBoundsTest, TheDocumentsHoldEveryBoundAsTheCodeHasIt) {
  const std::string begin = "<!-- bounds: generated from the code -->\n";
  const std::string end = "<!-- end of bounds -->\n";
  const std::string table = BoundsMarkdown();
  EXPECT_EQ(fakes::GeneratedSection("README.md", begin, end, table), table);
  EXPECT_EQ(fakes::GeneratedSection("docs/development.md", begin, end, table), table);
}

}  // namespace
}  // namespace orvel
