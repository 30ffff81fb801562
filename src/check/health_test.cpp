/*
 * Checks the parsing of the health command's words, and the judgement of state files in a
 * temporary directory that takes the place of the shared folder and the instances' directories.
 * The files are written by StatePublisher and read back through JudgeRunningAgent, so writer and
 * reader are tested together. PublishReporting sets a deadline ahead of now or behind it, which
 * makes an agent count as alive or not. One test forks, because it needs two live processes that
 * each publish a state.
 */
#include "check/health.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "fakes/temp_dir.h"
#include "platform/small_file.h"

namespace orvel {
namespace {

TEST(ParseHealthRequestTest, TakesItsOwnWordsOnly) {
  const struct {
    std::vector<std::string> args;
    bool ok;
    bool delivering;
    std::string instance;
    pid_t pid;
  } cases[] = {
      {{"--health"}, true, false, "", 0},
      {{"--health", "--delivering"}, true, true, "", 0},
      {{"--delivering", "--health", "--instance", "home"}, true, true, "home", 0},
      {{"--health", "--pid", "123"}, true, false, "", 123},
      {{"--health", "--pid"}, false, false, "", 0},
      {{"--health", "--pid", "0"}, false, false, "", 0},
      {{"--health", "--pid", "-5"}, false, false, "", 0},
      {{"--health", "--pid", "12x"}, false, false, "", 0},
      {{"--health", "--instance", "../etc"}, false, false, "", 0},
      {{"--health", "--instance", "a", "--pid", "1"}, false, false, "", 0},
      {{"--health", "-server", "http://x"}, false, false, "", 0},
  };
  // The table's last three columns matter only for accepted requests: a refused one may be partly
  // filled, so just its message is checked.
  for (const auto& c : cases) {
    HealthRequest request;
    std::string err;
    const std::string words = ::testing::PrintToString(c.args);
    ASSERT_EQ(ParseHealthRequest(c.args, &request, &err), c.ok) << words << ": " << err;
    if (!c.ok) {
      EXPECT_FALSE(err.empty()) << words;
      continue;
    }
    EXPECT_EQ(request.delivering, c.delivering) << words;
    EXPECT_EQ(request.instance, c.instance) << words;
    EXPECT_EQ(request.pid, c.pid) << words;
  }
  // --health is found at any position, not only as the first word.
  EXPECT_TRUE(AsksForHealth({"--instance", "a", "--health"}));
  EXPECT_FALSE(AsksForHealth({"--instance", "a", "-server", "x"}));
}

int64_t SteadyNowNs() { return SteadyNs(SteadyClock::now()); }

class JudgeRunningAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With an empty path the folders below would become "/shm" and "/run", outside the test's own
    // directory, so the test stops here first.
    ASSERT_FALSE(dir_.path().empty());
    where_.shared_dir = dir_.path() + "/shm";
    where_.instances_dir = dir_.path() + "/run";
    ASSERT_EQ(::mkdir(where_.shared_dir.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(where_.instances_dir.c_str(), 0755), 0);
  }

  std::string SharedPath(pid_t pid) const { return SharedStateFile(where_.shared_dir, pid); }

  // A reporting agent whose loop is due `due_in_s` from now.
  static void PublishReporting(StatePublisher& publisher, int64_t due_in_s) {
    AgentState state;
    state.phase = AgentPhase::kReporting;
    state.interval = std::chrono::seconds(5);
    state.last_sample_ns = SteadyNowNs();
    state.status = "router answering, channel up";
    publisher.Publish(state);
    // The deadline is in nanoseconds on the steady clock: 30 puts it half a minute ahead, -2 two
    // seconds in the past.
    publisher.SetAliveUntil(SteadyNowNs() + due_in_s * 1'000'000'000);
  }

  int Judge(HealthRequest request, std::string* line) const {
    return JudgeRunningAgent(request, where_, line);
  }

  fakes::TempDir dir_{"health"};
  StateLocations where_;
};

// Both folders exist but are empty, so asking for no one in particular, for an instance and for a
// process ID must all end in the same status, with a line that fits the question.
TEST_F(JudgeRunningAgentTest, NoAgentHasAStatusOfItsOwn) {
  std::string line;
  EXPECT_EQ(Judge({}, &line), kHealthNoAgent);
  EXPECT_NE(line.find("no running agent found"), std::string::npos) << line;
  EXPECT_EQ(Judge({false, "home", 0}, &line), kHealthNoAgent);
  EXPECT_NE(line.find("instance home"), std::string::npos) << line;
  EXPECT_EQ(Judge({false, "", 99999999}, &line), kHealthNoAgent);
}

TEST_F(JudgeRunningAgentTest, TheOneAgentIsFoundAndJudgedByItsDeadline) {
  std::string err;
  auto publisher = StatePublisher::Create(SharedPath(::getpid()), &err);
  ASSERT_NE(publisher, nullptr) << err;
  std::string line;
  PublishReporting(*publisher, 30);
  EXPECT_EQ(Judge({}, &line), kHealthHolds) << line;
  EXPECT_EQ(line, "agent " + std::to_string(::getpid()) + ": alive: router answering, channel up");
  EXPECT_EQ(Judge({true, "", ::getpid()}, &line), kHealthHolds) << line;
  EXPECT_EQ(line.find("agent " + std::to_string(::getpid()) + ": delivering: "), 0u) << line;

  // The same publisher now writes a deadline that has passed. Its process still runs, so the
  // answer is a failure and not "no agent".
  PublishReporting(*publisher, -2);
  EXPECT_EQ(Judge({}, &line), kHealthFails) << line;
  EXPECT_NE(line.find("not alive"), std::string::npos) << line;
}

TEST_F(JudgeRunningAgentTest, AnInstanceIsFoundInItsRuntimeDirectory) {
  ASSERT_EQ(::mkdir((where_.instances_dir + "/home").c_str(), 0755), 0);
  std::string err;
  auto publisher = StatePublisher::Create(where_.instances_dir + "/home/state", &err);
  ASSERT_NE(publisher, nullptr) << err;
  PublishReporting(*publisher, 30);
  std::string line;
  EXPECT_EQ(Judge({false, "home", 0}, &line), kHealthHolds) << line;
  // A request without a name searches the instances' directories too, not just the shared folder.
  EXPECT_EQ(Judge({}, &line), kHealthHolds) << line;
  EXPECT_EQ(Judge({false, "other", 0}, &line), kHealthNoAgent) << line;
  // rfind from position 0 can match only at the start, so this tests the prefix.
  EXPECT_EQ(RunningInstanceLine("home", where_).rfind("running instance: agent ", 0), 0u);
}

// Two agents on one machine never mix: neither speaks for both.
TEST_F(JudgeRunningAgentTest, SeveralAgentsMustBeNamed) {
  // `ready` carries the child's word that it has published; `hold` keeps the child alive until the
  // parent closes its end.
  int ready[2];
  int hold[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(hold), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child must close its copy of hold[1]: while it held one itself, its read below would never
  // see the end of the pipe.
  if (child == 0) {
    ::close(ready[0]);
    ::close(hold[1]);
    std::string err;
    auto publisher = StatePublisher::Create(SharedPath(::getpid()), &err);
    // Overdue by 100 seconds, so that the two agents get different verdicts and a mix-up would
    // show.
    if (publisher != nullptr) PublishReporting(*publisher, -100);
    const char byte = publisher != nullptr ? 'y' : 'n';
    (void)!::write(ready[1], &byte, 1);
    // The read returns once the parent closes hold[1]. _exit then runs no destructors, so the
    // child neither tidies up its publisher nor touches the fixture that the parent still uses.
    char ignored;
    (void)!::read(hold[0], &ignored, 1);  // until the test ends
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  char byte = 0;
  // Blocks until the child has published. As the parent has closed its own write end, a child that
  // dies early gives 0 here instead of a hang.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(byte, 'y');

  std::string err;
  auto publisher = StatePublisher::Create(SharedPath(::getpid()), &err);
  ASSERT_NE(publisher, nullptr) << err;
  PublishReporting(*publisher, 30);
  std::string line;
  EXPECT_EQ(Judge({}, &line), kHealthUsage) << line;
  EXPECT_NE(line.find(std::to_string(child)), std::string::npos) << line;
  EXPECT_NE(line.find(std::to_string(::getpid())), std::string::npos) << line;
  EXPECT_EQ(Judge({false, "", child}, &line), kHealthFails) << line;
  EXPECT_EQ(Judge({false, "", ::getpid()}, &line), kHealthHolds) << line;

  ::close(hold[1]);
  // hold[1] must be closed before this, or the child would never end and the wait would not
  // return. Waiting also reaps the child, so its process ID no longer stands for a process.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  // The child's file stays, as after a kill, and speaks for nobody.
  EXPECT_EQ(Judge({false, "", child}, &line), kHealthNoAgent) << line;
  // Only one live agent is left, so it need not be named any more.
  EXPECT_EQ(Judge({}, &line), kHealthHolds) << line;
}

// The file has the right name for process 4242 but not the right content: that must count as a
// failure, not as an absent agent.
TEST_F(JudgeRunningAgentTest, AFileThatIsNoStateFails) {
  std::string err;
  ASSERT_TRUE(WriteWholeFile(SharedPath(4242), "garbage", &err)) << err;
  std::string line;
  EXPECT_EQ(Judge({false, "", 4242}, &line), kHealthFails) << line;
  EXPECT_NE(line.find("not the state file of an agent"), std::string::npos) << line;
}

}  // namespace
}  // namespace orvel
