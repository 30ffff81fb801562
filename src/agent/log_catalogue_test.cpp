#include "agent/log_catalogue.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "agent/agent_messages.h"
#include "fakes/doc_section.h"
#include "net/wrong_clock.h"
#include "report/report_messages.h"
#include "router/router_messages.h"

namespace orvel {
namespace {

constexpr char kBegin[] = "<!-- log messages: generated from the message catalogue -->\n";
constexpr char kEnd[] = "<!-- end of log messages -->\n";
constexpr char kRoffBegin[] = ".\\\" log messages: generated from the message catalogue\n";
constexpr char kRoffEnd[] = ".\\\" end of log messages\n";

// The admin's table is the catalogue's: a message added, changed or
// explained anew in the code shows here until both documents say the same.
// ORVEL_UPDATE_DOCS=1 writes them.
TEST(LogCatalogueTest, TheAdminsTablesHoldEveryMessage) {
  const std::string markdown = LogCatalogueMarkdown();
  EXPECT_EQ(fakes::GeneratedSection("README.md", kBegin, kEnd, markdown), markdown);
  const std::string roff = LogCatalogueRoff();
  EXPECT_EQ(fakes::GeneratedSection("contrib/orvel-agent.1", kRoffBegin, kRoffEnd, roff), roff);
}

TEST(LogCatalogueTest, EachMessageOnceWithItsMeaningAndItsDetailsNamed) {
  std::set<std::string_view> formats;
  for (const LogMessage* m : LogCatalogue()) {
    EXPECT_TRUE(formats.insert(m->format).second) << m->format;
    EXPECT_FALSE(m->meaning.empty()) << m->format;
    EXPECT_EQ(m->shown.find("%s"), std::string_view::npos) << m->shown;
    // The shown form is the message with a word for each detail.
    EXPECT_TRUE(m->shown.starts_with(m->Prefix())) << m->shown << " / " << m->format;
  }
}

// The one place that writes each message's text and priority out: every
// other test names the message, so a text changed in the code fails here.
TEST(LogCatalogueTest, EveryMessageKeepsItsExactText) {
  const struct {
    const LogMessage* message;
    std::string_view format;
    LogPriority priority;
  } texts[] = {
      {&kSecretUnreadable, "%s: cannot read %s: %s", LogPriority::kError},
      {&kSecretEmpty, "%s: %s is empty", LogPriority::kError},
      {&kMissingSecret,
       "no %s: the credential %s is missing or empty and neither %s nor %s is set; the packaged "
       "unit loads it from %s",
       LogPriority::kError},
      {&kRouterPinMalformed, "ORVEL_ROUTER_PIN: %s", LogPriority::kError},
      {&kCaUnusable, "credential orvel-ca: %s holds no certificate the agent can load: %s",
       LogPriority::kError},
      {&kLoginRequestError, "登录请求错误: %s", LogPriority::kError},
      {&kLoginFailed, "orvel登录失败", LogPriority::kError},
      {&kWrongClock,
       "the system clock reads %s, before this agent was built (%s): certificates look not yet "
       "valid until the clock is set",
       LogPriority::kError},
      {&kWsConnecting, "连接WS: %s", LogPriority::kInfo},
      {&kWsConnectFailed, "WS连接失败: %s, 5秒后重试", LogPriority::kError},
      {&kWsDisconnected, "WS断开 (Read): %s", LogPriority::kWarning},
      {&kSendFailed, "发送失败: %s", LogPriority::kWarning},
      {&kUploadAnswered, "基础信息上报: %s", LogPriority::kInfo},
      {&kUploadFailed, "基础信息上报失败: %s", LogPriority::kError},
      {&kDebugSample, "DEBUG: %s", LogPriority::kDebug},
      {&kWsBack, "report channel up again", LogPriority::kInfo},
      {&kMissingSecretNoDefault,
       "no %s: neither %s nor %s is set, and ORVEL_KEEP_RUNNING never sends the built-in default",
       LogPriority::kError},
      {&kCaFileUnusable, "ORVEL_CA_FILE: %s holds no certificate the agent can load: %s",
       LogPriority::kError},
      {&kWaitingForRestart,
       "ORVEL_KEEP_RUNNING: waiting until stopped; correct the setting above, then restart",
       LogPriority::kWarning},
      {&kWaitingForLogin, "ORVEL_KEEP_RUNNING: the start-up login failed (%s); trying again in %s",
       LogPriority::kWarning},
      {&kRouterCallsFailing, "router calls failing: %s", LogPriority::kError},
      {&kRouterCallsAnswered, "router calls answered again", LogPriority::kInfo},
      {&kStateUnpublished, "state for the health command not published: %s", LogPriority::kWarning},
      {&kSighupIgnored,
       "SIGHUP ignored: the settings are read only at start; systemctl restart (or starting the "
       "agent again) rereads them",
       LogPriority::kWarning},
  };
  std::set<const LogMessage*> listed;
  for (const LogMessage* m : LogCatalogue()) listed.insert(m);
  for (const auto& t : texts) {
    EXPECT_EQ(t.message->format, t.format);
    EXPECT_EQ(t.message->priority, t.priority) << t.format;
    EXPECT_EQ(listed.erase(t.message), 1u) << t.format << " is not in the catalogue";
  }
  for (const LogMessage* m : listed) ADD_FAILURE() << m->format << " has no exact text here";
}

}  // namespace
}  // namespace orvel
