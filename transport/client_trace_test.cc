/*
 * Checks the client trace from outside: the dump and time-stamp formats through an in-memory
 * stream, the file rules through the shared trace stream in a temporary folder. The format tests
 * compare whole strings, so blanks in an expected line count. The file test works on process-wide
 * state: it sets the folder, opens the stream under the lock, closes it so that the next case
 * opens the file afresh, and puts the default folder back at the end.
 */
#include "transport/client_trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/testing/fake_clock.h"
#include "transport/testing/pipe_server_process.h"

namespace lw::transport {
namespace {

std::string Hex(const void* p) {
  char b[32];
  snprintf(b, sizeof b, "%016" PRIXPTR, reinterpret_cast<uintptr_t>(p));
  return b;
}

// The stream is closed before text and size are read, because open_memstream settles both only on
// a flush or close. The buffer comes from malloc, hence the free after the copy.
std::string Dump(const void* data, i32 length) {
  char* text = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&text, &size);
  TraceHexDump(f, data, length);
  fclose(f);
  std::string out(text, size);
  free(text);
  return out;
}

TEST(ClientTraceTest, DumpsShowWholeLinesAndNothingPastTheLength) {
  alignas(16) u8 b[17];
  // The bytes are 'A', 1 to 15, 'z': the first word 41 01 02 03 prints little-endian as 03020141,
  // and the 17th byte starts a second line.
  for (int i = 0; i < 17; ++i) b[i] = static_cast<u8>(i == 0 ? 'A' : i == 16 ? 'z' : i);
  const std::string head = "\nDump Addr=" + Hex(b);
  EXPECT_EQ(Dump(b, 0), head + " Len=0\n");
  EXPECT_EQ(Dump(b, -3), head + " Len=-3\n");
  EXPECT_EQ(Dump(b, 1), head + " Len=1\n" + Hex(b) + "       41                            A\n");
  const std::string line1 = Hex(b) + " 03020141 07060504 0b0a0908 0f0e0d0c A...............\n";
  EXPECT_EQ(Dump(b, 16), head + " Len=16\n" + line1);
  EXPECT_EQ(Dump(b, 17), head + " Len=17\n" + line1 + Hex(b + 16) + "       7a                            z\n");
  // Seven bytes end inside the second word: 65 66 67 prints as 676665 behind two extra blanks.
  alignas(16) const char word[7] = {'a', 'b', 'c', 'd', 'e', 'f', 'g'};
  EXPECT_EQ(Dump(word, 7), "\nDump Addr=" + Hex(word) + " Len=7\n" + Hex(word) +
                               " 64636261   676665                   abcdefg\n");
}

TEST(ClientTraceTest, TimeStampIsTheLocalTimeOfDay) {
  std::tm local{};
  local.tm_year = 2026 - 1900;
  local.tm_mon = 11;
  local.tm_mday = 14;
  local.tm_hour = 7;
  local.tm_min = 5;
  local.tm_sec = 9;
  // With -1 mktime itself decides about daylight saving, so the time converts back to 07:05:09.
  local.tm_isdst = -1;
  plat::test_support::FakeClock clock(plat::WallTime{static_cast<i64>(mktime(&local)), 0});
  char* text = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&text, &size);
  TraceTimeStamp(f);
  fclose(f);
  EXPECT_EQ(std::string(text, size), "\nTime:07:05:09 ");
  free(text);
}

TEST(ClientTraceTest, TraceFileIsPrivateEmptiedAndNeverReachedThroughALink) {
  testing::TempRuntime tmp;
  const std::string path = tmp.root() + "/" + kClientTraceFileName;
  SetClientTraceFolder(tmp.root());

  // Eleven old bytes against three new ones: a size of 3 afterwards shows that the file was
  // emptied.
  testing::WriteWholeFile(path, "old entries", 11);
  chmod(path.c_str(), 0600);
  {
    std::lock_guard<std::mutex> lock(ClientTraceLock());
    FILE* f = ClientTraceStream();
    ASSERT_NE(f, nullptr);
    fputs("new", f);
  }
  CloseClientTrace();
  EXPECT_EQ(std::string(testing::ReadWholeFile(path).data(), 3), "new");
  EXPECT_EQ(testing::ReadWholeFile(path).size(), 3u);
  unlink(path.c_str());

  {
    std::lock_guard<std::mutex> lock(ClientTraceLock());
    ASSERT_NE(ClientTraceStream(), nullptr);
  }
  CloseClientTrace();
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  unlink(path.c_str());

  // A link planted at the name, and a file with a second link: neither is written.
  const std::string target = tmp.root() + "/target";
  testing::WriteWholeFile(target, "keep", 4);
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
  {
    std::lock_guard<std::mutex> lock(ClientTraceLock());
    EXPECT_EQ(ClientTraceStream(), nullptr);
  }
  unlink(path.c_str());
  // A hard link looks like a regular file of this user; only its link count of 2 gives it away.
  ASSERT_EQ(link(target.c_str(), path.c_str()), 0);
  {
    std::lock_guard<std::mutex> lock(ClientTraceLock());
    EXPECT_EQ(ClientTraceStream(), nullptr);
  }
  EXPECT_EQ(testing::ReadWholeFile(target).size(), 4u);
  CloseClientTrace();
  SetClientTraceFolder("");
}

}  // namespace
}  // namespace lw::transport
