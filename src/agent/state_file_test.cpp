/*
 * Exercises both ends of the state file: a StatePublisher writes a file in a temporary directory
 * and ReadStateFile takes it back by path, with the asserted result telling a live, missing, stale
 * or unreadable file apart. Whether a file counts as live depends on the process that wrote it, so
 * some tests fork a child and reap it to get a writer that is really gone. The path rules and the
 * directory listing are checked on names alone, with no publisher involved.
 */
#include "agent/state_file.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "fakes/temp_dir.h"
#include "platform/small_file.h"

namespace orvel {
namespace {

// The numbers differ from one another so that two fields swapped on the way through the file would
// show. The counters are filled by position, so reordering the members of AgentCounters changes
// what these values mean. The deadline is left out because Publish does not write it.
AgentState Sample() {
  AgentState state;
  state.phase = AgentPhase::kReporting;
  state.interval = std::chrono::seconds(5);
  state.grace = std::chrono::seconds(60);
  state.last_sample_ns = 123;
  state.counters = {10, 2, 1, 3, 1'700'000'000, 1'700'000'005};
  state.status = "router answering, channel up";
  return state;
}

class StateFileTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }
  // GoogleTest builds a new fixture object for each test, so this member is constructed again
  // every time.
  fakes::TempDir dir_{"state-file"};
};

TEST_F(StateFileTest, WhatIsPublishedIsReadBackAndGoesWithThePublisher) {
  const std::string path = Path("state");
  std::string err;
  {
    // The inner block bounds the publisher's life: its destructor has to run before the last read
    // below.
    auto publisher = StatePublisher::Create(path, &err);
    ASSERT_NE(publisher, nullptr) << err;
    const AgentState published = Sample();
    publisher->Publish(published);
    publisher->SetAliveUntil(456);

    AgentState read;
    ASSERT_EQ(ReadStateFile(path, &read, &err), StateReadResult::kRead) << err;
    EXPECT_EQ(read.pid, ::getpid());
    EXPECT_EQ(read.process_start, ProcessStartTime(::getpid()));
    EXPECT_EQ(read.phase, published.phase);
    EXPECT_EQ(read.interval, published.interval);
    EXPECT_EQ(read.grace, published.grace);
    EXPECT_EQ(read.alive_until_ns, 456);
    EXPECT_EQ(read.last_sample_ns, 123);
    EXPECT_EQ(read.counters.samples_sent, 10u);
    EXPECT_EQ(read.counters.samples_unsent, 2u);
    EXPECT_EQ(read.counters.reconnects, 1u);
    EXPECT_EQ(read.counters.router_calls_failed, 3u);
    EXPECT_EQ(read.counters.router_answer_unix, 1'700'000'005);
    EXPECT_EQ(read.status, published.status);

    // A publish leaves the deadline, which only the liveness writes.
    publisher->Publish(published);
    ASSERT_EQ(ReadStateFile(path, &read, &err), StateReadResult::kRead) << err;
    EXPECT_EQ(read.alive_until_ns, 456);
  }
  // The writing process is still alive here, so kMissing rather than kStale shows that the file
  // itself was removed.
  AgentState read;
  EXPECT_EQ(ReadStateFile(path, &read, &err), StateReadResult::kMissing);
}

TEST_F(StateFileTest, AStatusTooLongForTheRecordIsCutNotOverrun) {
  const std::string path = Path("state");
  std::string err;
  auto publisher = StatePublisher::Create(path, &err);
  ASSERT_NE(publisher, nullptr) << err;
  AgentState state = Sample();
  state.status = std::string(5000, 'x');
  publisher->Publish(state);
  AgentState read;
  ASSERT_EQ(ReadStateFile(path, &read, &err), StateReadResult::kRead) << err;
  // The bounds leave the record's exact capacity open: it may change as long as it keeps over 500
  // characters and cuts 5000.
  EXPECT_GT(read.status.size(), 500u);
  EXPECT_LT(read.status.size(), 5000u);
  // Comparing against as many x's as were read shows that the cut text took in no bytes from
  // outside the status.
  EXPECT_EQ(read.status, std::string(read.status.size(), 'x'));
}

// A killed agent cannot remove its file: a reader passes it over as stale,
// and an agent that gets the same name replaces it.
TEST_F(StateFileTest, AFileLeftByAKilledAgentIsStaleAndReplaced) {
  const std::string path = Path("state");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A failed assertion in the child would not reach the parent's test result, so the child
    // reports through its exit code: 1 when Create fails, 0 once the state is published.
    std::string err;
    auto publisher = StatePublisher::Create(path, &err);
    if (publisher == nullptr) ::_exit(1);
    publisher->Publish(Sample());
    ::_exit(0);  // no destructor: the file stays, as after SIGKILL
  }
  int status = 0;
  // Reaping matters as well as waiting: an exited child that is not reaped keeps its /proc entry,
  // and its start time could still be found.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  AgentState read;
  std::string err;
  EXPECT_EQ(ReadStateFile(path, &read, &err), StateReadResult::kStale);
  auto publisher = StatePublisher::Create(path, &err);
  ASSERT_NE(publisher, nullptr) << err;
  ASSERT_EQ(ReadStateFile(path, &read, &err), StateReadResult::kRead) << err;
  EXPECT_EQ(read.pid, ::getpid());
}

TEST_F(StateFileTest, ALiveAgentsFileAndForeignFilesAreLeftAlone) {
  const std::string path = Path("state");
  std::string err;
  auto first = StatePublisher::Create(path, &err);
  ASSERT_NE(first, nullptr) << err;
  // The first publisher must stay in scope, since its file is protected only while the process
  // recorded in it lives.
  EXPECT_EQ(StatePublisher::Create(path, &err), nullptr);
  EXPECT_NE(err.find("exists"), std::string::npos) << err;

  const std::string other = Path("other");
  ASSERT_TRUE(WriteWholeFile(other, "not a state file", &err)) << err;
  EXPECT_EQ(StatePublisher::Create(other, &err), nullptr);
  EXPECT_EQ(ReadSmallFile(other, 100, std::chrono::milliseconds(0)).content, "not a state file");
}

TEST_F(StateFileTest, WhatIsNoAgentsStateIsUnreadableWithTheReason) {
  std::string err;
  ASSERT_TRUE(WriteWholeFile(Path("short"), "ORVLST01", &err)) << err;
  {
    auto publisher = StatePublisher::Create(Path("real"), &err);
    ASSERT_NE(publisher, nullptr) << err;
    // The link is made while its target exists, but the publisher removes the target at the end of
    // this block. Following the link would then find nothing, so kUnreadable shows that the link
    // itself was refused.
    ASSERT_EQ(::symlink(Path("real").c_str(), Path("link").c_str()), 0);
  }
  const struct {
    const char* name;
    const char* reason;
  } cases[] = {
      {"short", "size"}, {"link", ""},  // never followed
  };
  for (const auto& c : cases) {
    AgentState read;
    // Cleared so that a reason left by the previous case cannot satisfy the search below.
    err.clear();
    EXPECT_EQ(ReadStateFile(Path(c.name), &read, &err), StateReadResult::kUnreadable) << c.name;
    EXPECT_NE(err.find(c.reason), std::string::npos) << c.name << ": " << err;
  }
}

TEST_F(StateFileTest, ThePathComesFromTheRuntimeDirectoryOrThePid) {
  const auto env = [](const char* value) {
    return [value](const char* name) {
      return std::string(name) == "RUNTIME_DIRECTORY" ? value : nullptr;
    };
  };
  EXPECT_EQ(StateFilePath(env(nullptr), 77), "/dev/shm/orvel-agent.77");
  EXPECT_EQ(StateFilePath(env(""), 77), "/dev/shm/orvel-agent.77");
  EXPECT_EQ(StateFilePath(env("/run/orvel-agent/home"), 77), "/run/orvel-agent/home/state");
  // systemd separates several runtime directories with colons; the first one is used.
  EXPECT_EQ(StateFilePath(env("/run/a:/run/b"), 77), "/run/a/state");
}

TEST_F(StateFileTest, SharedStateFilesAreThoseNamedWithAPidInPidOrder) {
  std::string err;
  // PID 20 comes before 3 here and also in text order, so only a numeric sort gives the expected
  // 3, 20.
  for (const char* name :
       {"orvel-agent.20", "orvel-agent.3", "orvel-agent.x1", "orvel-agent.", "other.5"}) {
    ASSERT_TRUE(WriteWholeFile(Path(name), "", &err)) << err;
  }
  EXPECT_EQ(SharedStateFiles(dir_.path()),
            (std::vector<std::string>{Path("orvel-agent.3"), Path("orvel-agent.20")}));
}

TEST(ProcessStartTimeTest, KnowsThisProcessAndNoProcessThatIsGone) {
  EXPECT_TRUE(ProcessStartTime(::getpid()).has_value());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  // Once reaped, the child has no /proc entry left to read a start time from.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_FALSE(ProcessStartTime(child).has_value());
}

}  // namespace
}  // namespace orvel
