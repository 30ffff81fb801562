#include "platform/log.h"

#include <sys/stat.h>
#include <unistd.h>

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
  EXPECT_EQ(FormatLogLine("路由器: 已连接", t), "2026/01/05 07:03:09 路由器: 已连接\n");
  // A message that ends in a line feed gets no second one.
  EXPECT_EQ(FormatLogLine("x\n", t), "2026/01/05 07:03:09 x\n");
  EXPECT_EQ(FormatLogLine("", t), "2026/01/05 07:03:09 \n");
}

// Peer texts (status reasons, close reasons, error texts, URLs) end up in
// messages; no byte of them may act on the terminal or the line structure.
TEST(LogTest, EscapesWhatCouldForgeLinesOrDriveTheTerminal) {
  const struct tm t {};
  const std::string stamp = "1900/01/00 00:00:00 ";
  const struct {
    std::string message, shown;
  } cases[] = {
      // Ordinary texts stay byte for byte, quotes and backslashes included.
      {"状态: 200 OK", "状态: 200 OK"},
      {R"(Post "http://127.0.0.1:1/a?token=******": C:\x)",
       R"(Post "http://127.0.0.1:1/a?token=******": C:\x)"},
      {"断开 (Read): 测试 é 😀", "断开 (Read): 测试 é 😀"},
      // C0 controls: a forged line start, terminal escapes, NUL.
      {"200 OK\r\n2026/01/01 00:00:00 fake", R"(200 OK\r\n2026/01/01 00:00:00 fake)"},
      {"\x1b[2J\x1b]0;t\x07", R"(\x1b[2J\x1b]0;t\a)"},
      {std::string("a\0b\x7f", 4), R"(a\x00b\x7f)"},
      // C1 controls, line and paragraph separators.
      {"\xC2\x85\xC2\x9B", R"(\u0085\u009b)"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"(\u2028\u2029)"},
      // Bidirectional controls U+202A-U+202E and U+2066-U+2069.
      {"\xE2\x80\xAA\xE2\x80\xAE", R"(\u202a\u202e)"},
      {"\xE2\x81\xA6\xE2\x81\xA9", R"(\u2066\u2069)"},
      // Bytes outside valid UTF-8.
      {"\xFF\xC3(\xED\xA0\x80", R"(\xff\xc3(\xed\xa0\x80)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatLogLine(c.message, t), stamp + c.shown + "\n") << c.shown;
  }
}

TEST(LogTest, LinesFromManyThreadsAreWrittenOneAtATime) {
  // The sink takes no lock of its own and lingers inside: only the logger's
  // lock keeps two lines from being written at once.
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::vector<std::string> lines;
  SetLogSink([&](std::string_view line) {
    if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
    std::this_thread::yield();
    lines.emplace_back(line);
    inside.fetch_sub(1);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i)
        LogText("thread " + std::to_string(t) + " line " + std::to_string(i));
    });
  }
  for (auto& th : threads) th.join();
  SetLogSink(nullptr);
  EXPECT_EQ(overlaps.load(), 0);
  ASSERT_EQ(lines.size(), 800u);
  for (const std::string& line : lines) {
    EXPECT_EQ(line.size() > 20 ? line[4] : '?', '/');
    EXPECT_EQ(line.back(), '\n');
    EXPECT_EQ(line.find('\n'), line.size() - 1);
  }
}

TEST(LogMessageTest, DetailsFillTheirPlacesInOrder) {
  constexpr LogMessage retried{"连接失败: %s, 3秒后重试", "", LogPriority::kError, "", ""};
  EXPECT_EQ(retried.Format({"EOF"}), "连接失败: EOF, 3秒后重试");
  EXPECT_EQ(retried.Prefix(), "连接失败: ");
  constexpr LogMessage three{"%s: cannot read %s: %s", "", LogPriority::kError, "", ""};
  EXPECT_EQ(three.Format({"A", "B", "C"}), "A: cannot read B: C");
  // A detail that is missing leaves its place empty, and a "%" alone stays.
  EXPECT_EQ(three.Format({"A"}), "A: cannot read : ");
  constexpr LogMessage plain{"登录失败 100%", "", LogPriority::kError, "", ""};
  EXPECT_EQ(plain.Format({"unused"}), "登录失败 100%");
  EXPECT_EQ(plain.Prefix(), "登录失败 100%");
}

// JOURNAL_STREAM names the journal's stream as "DEVICE:INODE"; only the
// descriptor it names is the journal.
TEST(LogTest, StandardErrorIsTheJournalOnlyWhenTheVariableNamesIt) {
  struct stat st {};
  ASSERT_EQ(::fstat(STDERR_FILENO, &st), 0);
  const std::string dev = std::to_string(st.st_dev);
  const std::string ino = std::to_string(st.st_ino);
  EXPECT_TRUE(StderrIsJournal((dev + ":" + ino).c_str()));
  EXPECT_FALSE(StderrIsJournal((dev + ":" + std::to_string(st.st_ino + 1)).c_str()));
  EXPECT_FALSE(StderrIsJournal((dev + ":" + ino + "x").c_str()));
  EXPECT_FALSE(StderrIsJournal(ino.c_str()));
  EXPECT_FALSE(StderrIsJournal(""));
  EXPECT_FALSE(StderrIsJournal(nullptr));
}

TEST(LogTest, JournalLinesBeginWithTheirPriorityAndAreOtherwiseTheSame) {
  std::vector<std::string> lines;
  SetLogSink([&](std::string_view line) { lines.emplace_back(line); });
  constexpr LogMessage warning{"断开 (Read): %s", "", LogPriority::kWarning, "", ""};
  SetJournalPriorities(true);
  Log(warning, {"EOF"});
  Log(warning, LogPriority::kError, {"EOF"});
  LogText("debug x", LogPriority::kDebug);
  SetJournalPriorities(false);
  Log(warning, {"EOF"});
  SetLogSink(nullptr);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].substr(0, 3), "<4>");
  EXPECT_EQ(lines[1].substr(0, 3), "<3>");
  EXPECT_EQ(lines[2].substr(0, 3), "<7>");
  EXPECT_EQ(lines[0].substr(3 + 20), "断开 (Read): EOF\n");
  EXPECT_EQ(lines[3].substr(20), "断开 (Read): EOF\n");
}

}  // namespace
}  // namespace orvel
