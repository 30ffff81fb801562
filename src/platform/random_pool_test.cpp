#include "platform/random_pool.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

namespace orvel {
namespace {

TEST(RandomPoolTest, BytesDoNotRepeatAcrossBatches) {
  RandomPool pool;
  // Three batches' worth in frame-mask sized pieces: no batch may be a copy
  // of the one before, and 4-byte values should almost never collide.
  std::set<uint32_t> seen;
  std::vector<uint8_t> drawn;
  for (size_t i = 0; i < 3 * RandomPool::kBatchBytes / 4; ++i) {
    uint8_t mask[4];
    ASSERT_TRUE(pool.Take(mask, sizeof mask));
    uint32_t v;
    std::memcpy(&v, mask, sizeof v);
    seen.insert(v);
    drawn.insert(drawn.end(), mask, mask + 4);
  }
  EXPECT_GT(seen.size(), 3 * RandomPool::kBatchBytes / 4 - 5);
  const size_t b = RandomPool::kBatchBytes;
  EXPECT_NE(std::memcmp(drawn.data(), drawn.data() + b, b), 0);
  EXPECT_NE(std::memcmp(drawn.data() + b, drawn.data() + 2 * b, b), 0);
}

TEST(RandomPoolTest, TakesLargerThanABatchFail) {
  RandomPool pool;
  std::vector<uint8_t> out(RandomPool::kBatchBytes + 1);
  EXPECT_FALSE(pool.Take(out.data(), out.size()));
  EXPECT_TRUE(pool.Take(out.data(), RandomPool::kBatchBytes));
}

TEST(RandomPoolTest, ForkedChildDoesNotRepeatItsParentsBytes) {
  RandomPool pool;
  uint8_t first[4];
  ASSERT_TRUE(pool.Take(first, sizeof first));  // a batch is drawn before the fork
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    uint8_t bytes[64];
    const bool ok = pool.Take(bytes, sizeof bytes);
    const bool sent = ok && write(fds[1], bytes, sizeof bytes) == sizeof bytes;
    _exit(sent ? 0 : 1);
  }
  close(fds[1]);
  uint8_t parent[64];
  ASSERT_TRUE(pool.Take(parent, sizeof parent));
  uint8_t child[64];
  size_t got = 0;
  while (got < sizeof child) {
    const ssize_t n = read(fds[0], child + got, sizeof child - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, sizeof child);
  EXPECT_NE(std::memcmp(parent, child, sizeof child), 0);
}

}  // namespace
}  // namespace orvel
