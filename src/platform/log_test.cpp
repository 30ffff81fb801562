#include "platform/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <thread>
#include <vector>

namespace orvel {
namespace {

TEST(LogTest, LineFormat) {
  struct tm t {};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 5;
  t.tm_hour = 7;
  t.tm_min = 3;
  t.tm_sec = 9;
  EXPECT_EQ(FormatLogLine("orvel登录失败", t), "2026/01/05 07:03:09 orvel登录失败\n");
  // A message that ends in a line feed gets no second one.
  EXPECT_EQ(FormatLogLine("x\n", t), "2026/01/05 07:03:09 x\n");
  EXPECT_EQ(FormatLogLine("", t), "2026/01/05 07:03:09 \n");
}

TEST(LogTest, LinesFromManyThreadsAreWrittenOneAtATime) {
  // The sink takes no lock of its own and lingers inside: only the logger's
  // lock keeps two lines from being written at once.
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::vector<std::string> lines;
  SetLogSinkForTesting([&](std::string_view line) {
    if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
    std::this_thread::yield();
    lines.emplace_back(line);
    inside.fetch_sub(1);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i)
        Log("thread " + std::to_string(t) + " line " + std::to_string(i));
    });
  }
  for (auto& th : threads) th.join();
  SetLogSinkForTesting(nullptr);
  EXPECT_EQ(overlaps.load(), 0);
  ASSERT_EQ(lines.size(), 800u);
  for (const std::string& line : lines) {
    EXPECT_EQ(line.size() > 20 ? line[4] : '?', '/');
    EXPECT_EQ(line.back(), '\n');
    EXPECT_EQ(line.find('\n'), line.size() - 1);
  }
}

}  // namespace
}  // namespace orvel
