/*
 * Checks the text readers against sample procfs lines, both well formed and broken. The maps cases
 * go through Parse, which takes the length from a C string, while the stat and meminfo cases pass
 * explicit lengths so that text can be cut anywhere. The splitter is driven the way a reader of
 * small chunks would drive it, with Finish called after the input is used up.
 */
#include "exchange/crash/proc_text.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace lw::exchange {
namespace {

// The parsed path points into the line: the lines live as long as the test.
bool Parse(const char* line, MapsLine* m) { return ParseMapsLine(line, std::strlen(line), m); }

TEST(ProcText, MapsLinesWithAndWithoutNames) {
  MapsLine m;
  ASSERT_TRUE(Parse("7f1c2a000000-7f1c2a021000 r-xp 00002000 fd:01 1835 /usr/lib/x86_64-linux-gnu/libc.so.6\n", &m));
  EXPECT_EQ(m.start, 0x7f1c2a000000u);
  EXPECT_EQ(m.end, 0x7f1c2a021000u);
  EXPECT_EQ(std::string(m.perms, 4), "r-xp");
  EXPECT_EQ(m.offset, 0x2000u);
  EXPECT_EQ(m.inode, 1835u);
  EXPECT_EQ(std::string(m.path, m.pathLength), "/usr/lib/x86_64-linux-gnu/libc.so.6");
  // m still holds the library path from the parse above; the null path shows that a successful
  // parse replaces the whole struct. The trailing space alone does not count as a name.
  ASSERT_TRUE(Parse("00400000-00401000 ---p 00000000 00:00 0 ", &m));
  EXPECT_EQ(m.path, nullptr);
  // The padding before the name is skipped and is not part of the path.
  ASSERT_TRUE(Parse("7ffd1000-7ffd2000 rw-p 00000000 00:00 0                          [stack]", &m));
  EXPECT_EQ(std::string(m.path, m.pathLength), "[stack]");
  // A path with spaces is kept whole.
  ASSERT_TRUE(Parse("1000-2000 r--s 00000000 08:01 12 /tmp/a b (deleted)", &m));
  EXPECT_EQ(std::string(m.path, m.pathLength), "/tmp/a b (deleted)");
}

TEST(ProcText, MalformedMapsLinesAreRefused) {
  MapsLine m;
  // Each entry breaks a different step: end below start, permissions shorter than four bytes, an
  // offset that is not hex, a start that overflows 64 bits, and in the last one an empty device
  // field between two spaces.
  for (const char* bad : {"", "1000", "1000-", "2000-1000 r--p 0 00:00 0", "1000-2000 r-", "1000-2000 r--p",
                          "1000-2000 r--p zz 00:00 0", "1000-2000 r--p 0 00:00", "10000000000000000-1 r--p 0 0:0 0",
                          "1000-2000 r--p 0  0"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Parse(bad, &m));
  }
}

// The last two rows differ only in the sharing letter: both read N, but only the private mapping
// counts as reserved.
TEST(ProcText, ProtectionTextsAndStates) {
  struct Row {
    const char* perms;
    const char* text;
    char state;
  } rows[] = {{"r--p", "R", 'C'}, {"rw-s", "W", 'C'}, {"rw-p", "Wc", 'C'},  {"--xp", "E", 'C'},
              {"r-xp", "Er", 'C'}, {"rwxs", "Ew", 'C'}, {"rwxp", "Ec", 'C'}, {"---p", "N", 'R'},
              {"---s", "N", 'C'}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.perms);
    EXPECT_STREQ(ProtectionText(r.perms), r.text);
    EXPECT_EQ(StateLetter(r.perms), r.state);
  }
}

TEST(ProcText, LineSplitterCutsLongLinesAndKeepsTheLast) {
  std::string input = std::string(LineSplitter::kMaxLine + 50, 'a') + "\nshort\nlast";
  LineSplitter s;
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < input.size()) {
    const char* line = nullptr;
    size_t n = 0;
    bool complete = false;
    // The advance must come from the return value, not the chunk size. The first line feed is at
    // offset 1074, so the chunk starting at 1071 consumes 4 of its 7 bytes and the next one starts
    // at "short".
    at += s.Feed(input.data() + at, std::min<size_t>(7, input.size() - at), &line, &n, &complete);
    if (complete) lines.emplace_back(line, n);
  }
  const char* line = nullptr;
  size_t n = 0;
  // "last" has no line feed, so Feed never completes it and it is still buffered here.
  ASSERT_TRUE(s.Finish(&line, &n));
  lines.emplace_back(line, n);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], std::string(LineSplitter::kMaxLine, 'a'));
  EXPECT_EQ(lines[1], "short");
  EXPECT_EQ(lines[2], "last");
}

// The name itself holds ')' and spaces, so counting from the first parenthesis would shift the
// fields. From the last one, S is field 3, 17 is field 14, 5 is field 15 and 123456 is field 22.
TEST(ProcText, TaskStatFieldsCountFromTheLastParenthesis) {
  const std::string stat =
      "4242 (odd) name) ) S 1 4242 4242 0 -1 4194560 100 0 0 0 17 5 0 0 20 0 3 0 123456 10000 200 "
      "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
  TaskStat t;
  ASSERT_TRUE(ParseTaskStat(stat.data(), stat.size(), &t));
  EXPECT_EQ(t.userTicks, 17u);
  EXPECT_EQ(t.kernelTicks, 5u);
  EXPECT_EQ(t.startTicks, 123456u);
  // Every cut before the start time leaves a field missing.
  for (size_t cut = 0; cut < stat.find("123456"); ++cut) {
    SCOPED_TRACE(cut);
    EXPECT_FALSE(ParseTaskStat(stat.data(), cut, &t));
  }
}

TEST(ProcText, MemAvailableInBytes) {
  const std::string text = "MemTotal:       16000000 kB\nMemFree:  100 kB\nMemAvailable:    2048 kB\n";
  u64 bytes = 0;
  ASSERT_TRUE(ParseMemAvailable(text.data(), text.size(), &bytes));
  EXPECT_EQ(bytes, 2048u * 1024);
  // The last line lacks the colon, so it is shorter than the key and is rejected before any
  // comparison.
  const std::string none = "MemTotal: 1 kB\nMemAvailable";
  EXPECT_FALSE(ParseMemAvailable(none.data(), none.size(), &bytes));
}

}  // namespace
}  // namespace lw::exchange
