/*
 * Exercises the report writer without a crash: most tests open a file in a temporary folder, call
 * one section or plain Emit, close, then compare the file's text with what is expected. Single
 * sections are reached through CrashHelperTestAccess, since they are private. Expected text is
 * exact where the input is fixed, and a pattern where it depends on the running process, as in the
 * memory overview.
 */
#include "exchange/crash/crash_helper.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "exchange/testing/exchange_test_access.h"
#include "exchange/testing/exchange_test_util.h"

namespace lw::exchange {
namespace {

using testing_util::Embedded;
using testing_util::TempFolder;

// A file that cannot be opened yields an empty string, so a missing report shows up as a failed
// comparison.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The rows sit on the edges of the short form: 9 and -1 print alone, while 10 and -2 add the hex.
// A small negative keeps eight hex digits (fffffffe), yet 0x123456789 keeps all nine of its
// digits.
TEST(CrashHelper, FrameParametersPrintAsDesigned) {
  struct Row {
    i64 value;
    const char* text;
  } rows[] = {{9, "9"}, {10, "10 (0000000a)"}, {-1, "-1"}, {-2, "-2 (fffffffe)"}, {0, "0"},
              {0x123456789, "4886718345 (123456789)"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    LineBuilder line;
    AppendFrameParam(line, r.value);
    EXPECT_EQ(std::string(line.data(), line.size()), r.text);
  }
}

TEST(CrashHelper, ExceptionLineListsEveryParameter) {
  TempFolder folder;
  CrashHelper h;
  ASSERT_EQ(h.Open(folder.File("r.txt").c_str()), 1);
  CrashException e;
  e.code = 0xE06D7363;
  e.address = 0x401000;
  e.paramCount = 3;
  e.params[0] = 0x19930520;
  e.params[1] = 0x10;
  // Wider than 32 bits, so it prints twelve digits, whereas 0x10 above is padded to eight.
  e.params[2] = 0x7f0000001234;
  CrashHelperTestAccess::WriteExceptionLine(h, e);
  h.Close();
  EXPECT_EQ(ReadAll(folder.File("r.txt")),
            " EC= e06d7363 PC=0000000000401000 Param=3  P0=19930520  P1=00000010  P2=7f0000001234 \n\n");
}

TEST(CrashHelper, OpenReplacesOnlyOwnPlainFiles) {
  TempFolder folder;
  const std::string victim = folder.File("victim.txt");
  { std::ofstream(victim) << "keep"; }
  ASSERT_EQ(::symlink(victim.c_str(), folder.File("link.txt").c_str()), 0);
  // This raises the victim's link count to 2, so hard.txt is refused although it is a regular file
  // of ours.
  ASSERT_EQ(::link(victim.c_str(), folder.File("hard.txt").c_str()), 0);
  CrashHelper h;
  EXPECT_EQ(h.Open(folder.File("link.txt").c_str()), 0);
  EXPECT_EQ(h.Open(folder.File("hard.txt").c_str()), 0);
  // Unchanged text shows that a refused Open has not emptied the target first.
  EXPECT_EQ(ReadAll(victim), "keep");
  // A plain file of ours is emptied and written; a new one is owner-only.
  { std::ofstream(folder.File("old.txt")) << "earlier report"; }
  ASSERT_EQ(h.Open(folder.File("old.txt").c_str()), 1);
  h.Emit("new");
  h.Close();
  EXPECT_EQ(ReadAll(folder.File("old.txt")), "new");
  ASSERT_EQ(h.Open(folder.File("fresh.txt").c_str()), 1);
  h.Close();
  struct stat st {};
  ASSERT_EQ(::stat(folder.File("fresh.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing is written without an open file.
  h.WriteBanner();
  // The helper was closed above, so both calls must simply return.
  h.Emit("x");
}

TEST(CrashHelper, ReportStopsAtTheLimitWithANote) {
  TempFolder folder;
  CrashHelper h;
  ASSERT_EQ(h.Open(folder.File("r.txt").c_str()), 1);
  h.SetLimit(100);
  // Offers 300 bytes against a limit of 100. The note is added on top of the limit, so the file
  // ends at 100 + 21 = 121 bytes.
  for (int i = 0; i < 30; ++i) h.Emit("0123456789");
  EXPECT_TRUE(h.Truncated());
  h.Close();
  const std::string text = ReadAll(folder.File("r.txt"));
  ASSERT_EQ(text.size(), 100 + std::strlen("\n** Report truncated\n"));
  EXPECT_EQ(text.substr(0, 10), "0123456789");
  EXPECT_EQ(text.substr(100), "\n** Report truncated\n");
}

TEST(CrashHelper, StackDumpLinesOfFourWordsAndUnreadableWords) {
  TempFolder folder;
  CrashHelper h;
  ASSERT_EQ(h.Open(folder.File("r.txt").c_str()), 1);
  // Two pages: the first readable, the second not; a dump of 8 bytes at the first page's last 16 bytes
  // makes 2 lines, the second of which lies in the unreadable page.
  const i64 page = ::sysconf(_SC_PAGESIZE);
  auto* base = static_cast<u8*>(::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(base, MAP_FAILED);
  ASSERT_EQ(::mprotect(base + page, page, PROT_NONE), 0);
  const u32 words[4] = {0x11111111, 0x22222222, 0x33333333, 0x44444444};
  // The four words fill the last 16 bytes of the readable page, so the next address dumped is the
  // first unreadable one.
  std::memcpy(base + page - 16, words, sizeof words);
  const auto at = reinterpret_cast<uintptr_t>(base + page - 16);
  CrashHelperTestAccess::WriteStackDump(h, at, 8);
  CrashHelperTestAccess::WriteStackDump(h, reinterpret_cast<uintptr_t>(base + page), 8);  // not readable: left out
  h.Close();
  ::munmap(base, 2 * page);
  // Built at run time because mmap chooses the address.
  std::ostringstream expected;
  expected << std::hex << " " << at << "=11111111 " << at + 4 << "=22222222 " << at + 8 << "=33333333 " << at + 12
           << "=44444444\n";
  // Unreadable words keep their addresses; only the values become question marks.
  for (int k = 0; k < 4; ++k) expected << " " << at + 16 + 4 * k << "=????????";
  expected << "\n\n\n";
  EXPECT_EQ(ReadAll(folder.File("r.txt")), expected.str());
}

TEST(CrashHelper, MemoryOverviewHasEveryMappingOnce) {
  TempFolder folder;
  CrashHelper h;
  ASSERT_EQ(h.Open(folder.File("r.txt").c_str()), 1);
  // Guarantees at least one inaccessible region for the last check, so it must stay mapped until
  // the overview is written.
  void* none = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  CrashHelperTestAccess::WriteMemoryOverview(h);
  h.Close();
  const std::string text = ReadAll(folder.File("r.txt"));
  ::munmap(none, 4096);
  EXPECT_EQ(text.rfind("## Memory Overview\n", 0), 0u);
  // This test program's own code is an image mapping with its logical address and path.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // Escapes regex characters in the path, so a "+" in a folder name becomes "\+" and matches
  // literally.
  const std::string selfPattern = std::regex_replace(self, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
  EXPECT_TRUE(std::regex_search(text, std::regex("[0-9A-F]{16} CI,Er [0-9A-F]{4}:[0-9A-F]{8} " + selfPattern + "\n")))
      << text.substr(0, 2000);
  EXPECT_TRUE(std::regex_search(text, std::regex("[0-9A-F]{16} RP,N\n")));
}

}  // namespace
}  // namespace lw::exchange
