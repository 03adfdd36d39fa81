/*
 * Checks the bytes of the start-up error record and what happens to its file: appending, the size
 * limit, and the cases where the record is lost. ParseRecord takes records apart without the
 * library that wrote them, so a mistake in the writer is not mirrored in the check. The fixture
 * sets the clock to a fixed local time, which lets the packed date be worked out by hand.
 */
#include "launcher/startup_error_record.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "launcher/update/update_test_util.h"
#include "platform/testing/privileges.h"
#include "records/codec/record_format.h"

using namespace lw::foundation;
using namespace lw::records;

namespace lw::launcher {
namespace {

// 2026-03-05 07:08:09 local time, whatever the zone of the test machine.
i64 FixedMs() {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  // tm_mon counts from 0, so 2 is March.
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  tm.tm_hour = 7;
  tm.tm_min = 8;
  tm.tm_sec = 9;
  // With -1 mktime itself finds out whether daylight saving time applies, so the hour stays 7.
  tm.tm_isdst = -1;
  return static_cast<i64>(mktime(&tm)) * 1000;
}

struct Group {
  std::string name;
  u8 type = 0;
  u32 id = 0;
  std::string value;  // the value bytes after type and number
};

// Reads one record written by the launcher, byte by byte, without the record library.
std::vector<Group> ParseRecord(const std::string& bytes, size_t* used) {
  std::vector<Group> groups;
  auto u32at = [&](size_t at) { return lw::foundation::LoadU32(reinterpret_cast<const u8*>(bytes.data()) + at); };
  EXPECT_EQ(bytes.substr(0, 4), "DATS");
  u32 total = u32at(4);
  EXPECT_LE(total, bytes.size());
  *used = total;
  // The total includes the eight header bytes, so the walk starts at 8 and must end exactly on it.
  size_t pos = 8;
  while (pos < total) {
    EXPECT_EQ(bytes[pos], '*');
    u32 len = u32at(pos + 1);
    // The length counts its own four bytes but not the '*' before them, hence the extra 1.
    size_t end = pos + 1 + len;
    size_t p = pos + 5;
    Group g;
    EXPECT_EQ(bytes[p], 2);
    u8 nameLen = static_cast<u8>(bytes[p + 1]);
    g.name = bytes.substr(p + 2, nameLen);
    p += 2 + nameLen;
    EXPECT_EQ(bytes[p], 1);
    g.type = static_cast<u8>(bytes[p + 1]);
    g.id = static_cast<u8>(bytes[p + 2]);
    // For texts this still includes the length prefix: one byte for 't', four for 's'.
    g.value = bytes.substr(p + 3, end - (p + 3));
    groups.push_back(g);
    pos = end;
  }
  EXPECT_EQ(pos, total);
  return groups;
}

class StartupErrorRecordTest : public lwtest::UpdateTree {
 protected:
  void SetUp() override {
    UpdateTree::SetUp();
    clock_.SetWallMs(FixedMs());
  }
};

TEST_F(StartupErrorRecordTest, RecordHoldsTheFiveNamedFieldsInOrder) {
  ASSERT_TRUE(WriteStartupErrorRecord("-x lane", 150, "engine said", ""));
  std::string bytes = Read(kStartupErrorFile);
  size_t used = 0;
  std::vector<Group> g = ParseRecord(bytes, &used);
  EXPECT_EQ(used, bytes.size());
  ASSERT_EQ(g.size(), 5u);
  const char* names[] = {"LogDt", "CommandLine", "FinalStatus", "Msg1", "Msg2"};
  const u32 ids[] = {105, 120, 110, 111, 112};
  const u8 types[] = {'.', 't', 'E', 't', 't'};
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(g[i].name, names[i]);
    EXPECT_EQ(g[i].id, ids[i]);
    EXPECT_EQ(g[i].type, types[i]);
  }
  u32 date = lw::foundation::LoadU32(reinterpret_cast<const u8*>(g[0].value.data()));
  // Years since 2005, month, day, hour, minute and second sit at bits 26, 22, 17, 12, 6 and 0; 21,
  // 3, 5, 7, 8 and 9 give 1422553609.
  EXPECT_EQ(date, (u32{2026 - 2005} << 26) | (3u << 22) | (5u << 17) | (7u << 12) | (8u << 6) | 9u);
  EXPECT_EQ(g[1].value, std::string("\x07") + "-x lane");
  EXPECT_EQ(lw::foundation::LoadI32(reinterpret_cast<const u8*>(g[2].value.data())), 150);
  // The count 11 stands in a literal of its own because the 'e' after it is a hex digit and would
  // be read into the \x escape.
  EXPECT_EQ(g[3].value, std::string("\x0b") + "engine said");
  // An empty text is still written, as a zero length byte, so the record keeps its five groups.
  EXPECT_EQ(g[4].value, std::string(1, '\0'));
}

TEST_F(StartupErrorRecordTest, TextsSwitchToLongFormAbove127BytesAndAreCappedAt1999) {
  struct Row {
    size_t length;
    u8 type;
    size_t kept;
  } rows[] = {{127, 't', 127}, {128, 's', 128}, {1999, 's', 1999}, {2000, 's', 1999}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.length);
    std::vector<u8> rec = BuildStartupErrorRecord("", -1, std::string(r.length, 'm'), "");
    size_t used = 0;
    std::vector<Group> g = ParseRecord(std::string(rec.begin(), rec.end()), &used);
    ASSERT_EQ(g.size(), 5u);
    EXPECT_EQ(g[3].type, r.type);
    size_t prefix = r.type == 't' ? 1 : 4;
    // 128 bytes in the long form give a value of 4 + 128 = 132 bytes; 2000 are cut to 1999 and
    // give 2003.
    EXPECT_EQ(g[3].value.size(), prefix + r.kept);
  }
}

TEST_F(StartupErrorRecordTest, RecordsAreAppended) {
  ASSERT_TRUE(WriteStartupErrorRecord("a", 1, "one", "two"));
  ASSERT_TRUE(WriteStartupErrorRecord("b", 2, "three", "four"));
  std::string bytes = Read(kStartupErrorFile);
  size_t first = 0, second = 0;
  std::vector<Group> a = ParseRecord(bytes, &first);
  // The first record's own length says where the second begins, so this parse must find "DATS"
  // right there.
  std::vector<Group> b = ParseRecord(bytes.substr(first), &second);
  EXPECT_EQ(first + second, bytes.size());
  EXPECT_EQ(a[3].value, "\x03one");
  EXPECT_EQ(b[4].value, "\x04" "four");
}

TEST_F(StartupErrorRecordTest, TrimDeletesOnlyAFileAboveTheLimit) {
  // Exactly the limit is not above it, so the file stays; one byte more, further down, gets it
  // deleted.
  Write(kStartupErrorFile, std::string(100000, 'x'));
  TrimStartupErrorFile();
  ASSERT_TRUE(Exists(kStartupErrorFile));
  // Writing does not check the limit, so the file may pass it until the next trim.
  ASSERT_TRUE(WriteStartupErrorRecord("", 0, "", ""));
  struct stat sb {};
  ASSERT_EQ(::stat(kStartupErrorFile, &sb), 0);
  EXPECT_GT(sb.st_size, 100000);  // grew by one record

  Write(kStartupErrorFile, std::string(100001, 'x'));
  TrimStartupErrorFile();
  EXPECT_FALSE(Exists(kStartupErrorFile));
  // fstatat fails on the missing name, which also leads to Remove; its result is ignored.
  TrimStartupErrorFile();  // nothing to delete: no harm
}

TEST_F(StartupErrorRecordTest, FolderInTheWayLosesTheRecordQuietly) {
  std::filesystem::create_directory(kStartupErrorFile);  // fails even with rights that ignore modes
  EXPECT_FALSE(WriteStartupErrorRecord("", 7, "", ""));
}

TEST_F(StartupErrorRecordTest, ReadOnlyFileLosesTheRecordQuietly) {
  Write(kStartupErrorFile, "old");
  ASSERT_EQ(::chmod(kStartupErrorFile, 0444), 0);
  // Root ignores file modes: the write is tried by a child that has given up that right.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit code 2 marks a child that could still write the file, so a test that proves nothing is
    // not taken for a pass.
    if (!plat::test_support::DropFileModeOverride() || ::access(kStartupErrorFile, W_OK) == 0) _exit(2);
    // _exit keeps the child from running the parent's exit handlers or flushing its copied output
    // buffers. Code 0 means that the write was refused, as expected.
    _exit(WriteStartupErrorRecord("", 7, "", "") ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << " (2: rights not dropped)";
  // The old text shows that the file was not replaced either: EACCES makes the writer give up,
  // while other failures to open an existing file lead it to start a new one.
  EXPECT_EQ(Read(kStartupErrorFile), "old");
}

}  // namespace
}  // namespace lw::launcher
