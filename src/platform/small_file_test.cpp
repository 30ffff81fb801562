#include "platform/small_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "fakes/temp_dir.h"
#include "platform/descriptor.h"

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
  ASSERT_TRUE(WriteWholeFile(path, std::string(10000, 'x'), 0644, &err)) << err;
  ASSERT_TRUE(WriteWholeFile(path, "pin\n", 0644, &err)) << err;
  const SmallFile file = ReadSmallFile(path, 100, std::chrono::seconds(1));
  EXPECT_EQ(file.status, SmallFileStatus::kRead);
  EXPECT_EQ(file.content, "pin\n");
  ASSERT_TRUE(WriteWholeFile(path, "", 0644, &err)) << err;
  EXPECT_EQ(ReadSmallFile(path, 100, std::chrono::seconds(1)).content, "");
  EXPECT_FALSE(WriteWholeFile(dir_.path(), "x", 0644, &err)) << "a directory";
  EXPECT_EQ(err, "is a directory");
  EXPECT_FALSE(WriteWholeFile(dir_.path() + "/no/such/dir/out", "x", 0644, &err));
  EXPECT_EQ(err, "no such file or directory");
  // Nothing is left beside it, whether the write worked or not.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()),
                          std::filesystem::directory_iterator()),
            1);
}

// The mode asked for, whatever the umask: a certificate that others trust
// must not be left writable by them.
TEST_F(SmallFileTest, AWrittenFileHasTheModeAskedForWhateverTheUmask) {
  const mode_t saved = ::umask(0);
  std::string err;
  const bool written = WriteWholeFile(dir_.path() + "/cert.pem", "cert\n", 0644, &err);
  const bool secret = WriteWholeFile(dir_.path() + "/key.pem", "key\n", 0600, &err);
  ::umask(saved);
  ASSERT_TRUE(written && secret) << err;
  struct stat st {};
  ASSERT_EQ(::stat((dir_.path() + "/cert.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat((dir_.path() + "/key.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// What another user may plant where the simulator's certificate or the
// check's pin is to go (in /tmp, say) is never written through, and a file
// that is ours but has other names is replaced without changing those.
TEST_F(SmallFileTest, APlantedLinkOrFifoIsNeverWrittenThrough) {
  const std::string victim = Write("victim", "keep\n");
  const std::string out = dir_.path() + "/out";
  struct Case {
    std::string name;
    std::function<bool()> plant;
    bool written;
    std::string error;
  } cases[] = {
      {"a symbolic link to another file",
       [&] { return ::symlink(victim.c_str(), out.c_str()) == 0; }, false,
       "is a symbolic link, which is not followed"},
      {"a symbolic link to nothing yet",
       [&] { return ::symlink((dir_.path() + "/made").c_str(), out.c_str()) == 0; }, false,
       "is a symbolic link, which is not followed"},
      {"a hard link to another file of ours",
       [&] { return ::link(victim.c_str(), out.c_str()) == 0; }, true, ""},
      {"a FIFO", [&] { return ::mkfifo(out.c_str(), 0600) == 0; }, false, "is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(out.c_str());
    ASSERT_TRUE(c.plant());
    std::string err;
    EXPECT_EQ(WriteWholeFile(out, "written\n", 0644, &err), c.written) << err;
    EXPECT_EQ(err, c.error);
    EXPECT_EQ(ReadSmallFile(victim, 100, 1s).content, "keep\n");
    EXPECT_EQ(ReadSmallFile(dir_.path() + "/made", 100, 1s).status, SmallFileStatus::kMissing);
    if (c.written) {
      EXPECT_EQ(ReadSmallFile(out, 100, 1s).content, "written\n");
    }
  }
}

// Root, above all, must not write into a file that a user left where root's
// pin or certificate goes.
TEST_F(SmallFileTest, AFileAnotherUserOwnsIsNeitherWrittenNorReplaced) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  const std::string out = Write("out", "theirs\n");
  ASSERT_EQ(::chown(out.c_str(), 65534, 65534), 0);
  std::string err;
  EXPECT_FALSE(WriteWholeFile(out, "written\n", 0644, &err));
  EXPECT_EQ(err, "belongs to another user (uid 65534)");
  EXPECT_EQ(ReadSmallFile(out, 100, 1s).content, "theirs\n");
}

}  // namespace
}  // namespace orvel
