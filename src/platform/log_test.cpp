#include "platform/log.h"

#include <gtest/gtest.h>

#include <ctime>
#include <mutex>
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

TEST(LogTest, LinesFromManyThreadsStayWhole) {
  std::mutex mu;
  std::vector<std::string> lines;
  SetLogSinkForTesting([&](std::string_view line) {
    std::lock_guard<std::mutex> lock(mu);
    lines.emplace_back(line);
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
  ASSERT_EQ(lines.size(), 800u);
  for (const std::string& line : lines) {
    EXPECT_EQ(line.size() > 20 ? line[4] : '?', '/');
    EXPECT_EQ(line.back(), '\n');
    EXPECT_EQ(line.find('\n'), line.size() - 1);
  }
}

}  // namespace
}  // namespace orvel
