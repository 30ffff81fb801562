#include "platform/small_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "fakes/temp_dir.h"
#include "platform/tcp_socket.h"

namespace orvel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class SmallFileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }

  std::string Write(const std::string& name, const std::string& content) {
    const std::string path = dir_.path() + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  fakes::TempDir dir_{"orvel-small"};
};

TEST_F(SmallFileTest, ReadsUpToTheLimitAndNoFurther) {
  struct Case {
    std::string name, content;
    SmallFileStatus status;
    std::string error;
  } cases[] = {
      {"binary", std::string("pw\0x\r\n", 6), SmallFileStatus::kRead, ""},
      {"at the limit", std::string(16, 's'), SmallFileStatus::kRead, ""},
      {"past the limit", std::string(17, 's'), SmallFileStatus::kFailed, "larger than 16 bytes"},
      {"empty", "", SmallFileStatus::kRead, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SmallFile file = ReadSmallFile(Write("f", c.content), 16, 1s);
    EXPECT_EQ(file.status, c.status);
    EXPECT_EQ(file.error, c.error);
    EXPECT_EQ(file.content, c.status == SmallFileStatus::kRead ? c.content : "");
  }
}

TEST_F(SmallFileTest, WhatIsNotAFileFailsWithoutHanging) {
  ASSERT_EQ(::mkfifo((dir_.path() + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((dir_.path() + "/dir").c_str(), 0700), 0);
  struct Case {
    std::string path;
    SmallFileStatus status;
    std::string error;
  } cases[] = {
      {dir_.path() + "/none", SmallFileStatus::kMissing, "no such file or directory"},
      {dir_.path() + "/dir", SmallFileStatus::kFailed, "is a directory"},
      {"/dev/zero", SmallFileStatus::kFailed, "larger than 4096 bytes"},
      // Nobody writes: nothing to read, and no wait for a writer.
      {dir_.path() + "/fifo", SmallFileStatus::kRead, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto start = Clock::now();
    const SmallFile file = ReadSmallFile(c.path, 4096, 60s);
    EXPECT_LT(Clock::now() - start, 30s);
    EXPECT_EQ(file.status, c.status);
    EXPECT_EQ(file.error, c.error);
    EXPECT_EQ(file.content, "");
  }
}

TEST_F(SmallFileTest, APipeIsReadToItsEndOrGivenUpOn) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  const std::string path = "/proc/self/fd/" + std::to_string(read_end.get());
  ASSERT_EQ(::write(write_end.get(), "pw\n", 3), 3);
  // A writer that has not finished: the read gives up at its bound.
  SmallFile file = ReadSmallFile(path, 4096, 200ms);
  EXPECT_EQ(file.status, SmallFileStatus::kFailed);
  EXPECT_EQ(file.error, "no end of file within 200 ms");
  EXPECT_EQ(file.content, "");

  ASSERT_EQ(::write(write_end.get(), "pw\n", 3), 3);
  write_end.Reset();
  file = ReadSmallFile(path, 4096, 60s);
  EXPECT_EQ(file.status, SmallFileStatus::kRead);
  EXPECT_EQ(file.content, "pw\n");
}

// The check writes a refused pin for the setup to read, the simulator its
// certificate: each file holds exactly the last text written to it.
TEST_F(SmallFileTest, AWrittenFileHoldsTheTextWholeAndReplacesWhatWasThere) {
  const std::string path = dir_.path() + "/out";
  std::string err;
  ASSERT_TRUE(WriteWholeFile(path, std::string(10000, 'x'), &err)) << err;
  ASSERT_TRUE(WriteWholeFile(path, "pin\n", &err)) << err;
  const SmallFile file = ReadSmallFile(path, 100, std::chrono::seconds(1));
  EXPECT_EQ(file.status, SmallFileStatus::kRead);
  EXPECT_EQ(file.content, "pin\n");
  ASSERT_TRUE(WriteWholeFile(path, "", &err)) << err;
  EXPECT_EQ(ReadSmallFile(path, 100, std::chrono::seconds(1)).content, "");
  EXPECT_FALSE(WriteWholeFile(dir_.path(), "x", &err)) << "a directory";
  EXPECT_EQ(err, "is a directory");
  EXPECT_FALSE(WriteWholeFile(dir_.path() + "/no/such/dir/out", "x", &err));
  EXPECT_EQ(err, "no such file or directory");
}

}  // namespace
}  // namespace orvel
