/*
 * Writes small files into temporary folders, runs AddFileFacts over them and compares the
 * resulting record with values worked out in the test or asked of the file system. The helpers
 * read one field, all field ids or a time pair back out of the record. Checksums, flags,
 * attributes and times each have their own tests, with a FIFO and oversized files for the cases
 * where contents must not be read. The last test calls the time conversion directly with dates at
 * the edges of its range.
 */
#include "exchange/machine/file_facts.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <string>

#include "exchange/machine/volume_serial.h"
#include "exchange/testing/exchange_test_util.h"
#include "foundation/encoding/little_endian.h"
#include "records/client/qorn_lib_client.h"
#include "records/client/qorn_lib_decoder.h"

namespace lw::exchange {
namespace {

using testing_util::FieldRow;
using testing_util::Fields;

// The stream is a temporary, so the file is flushed and closed when the statement ends and can be
// read straight away. Binary mode keeps the bytes as given.
void Write(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// The 8 bytes of a (low, high) pair field; ~0 when absent.
u64 Pair(records::QornLibClient& r, u32 id) {
  records::QornLibClientDecoder d(&r);
  while (d.Next()) {
    // The length check passes over a field with this id that is not a pair, so eight bytes are
    // there to load.
    if (d.GetId() == id && d.GetLength() == 8) return foundation::LoadU64(d.GetData());
  }
  return ~u64{0};
}

std::vector<u32> Ids(records::QornLibClient& r) {
  std::vector<u32> ids;
  for (const FieldRow& f : Fields(r)) ids.push_back(f.id);
  return ids;
}

// Gives the first field with this id as text. The marker keeps a missing field apart from one
// whose value is empty or 0.
std::string Value(records::QornLibClient& r, u32 id) {
  for (const FieldRow& f : Fields(r)) {
    if (f.id == id) return f.text;
  }
  return "<absent>";
}

TEST(FileFacts, ChecksumsOfContents) {
  testing_util::TempFolder dir;
  std::string big(5000, '\0');
  big[4096] = 1;  // a word in the second chunk
  big[4999] = 7;  // the last byte of a partial word
  // In the first row the bytes 01 00 00 00 make the word 1 and the lone 02 is padded to the word
  // 2, so both sums are 3. In the third, FFFFFFFF plus 2 wraps to 1, while the XOR is FFFFFFFD. In
  // the last, offset 4999 is the top byte of its word, so the 7 counts as 7 << 24.
  struct Row {
    std::string bytes;
    u32 xorWord, sum;
  } rows[] = {
      {std::string("\x01\x00\x00\x00\x02", 5), 3, 3},
      {"", 0, 0},
      {std::string("\xFF\xFF\xFF\xFF\x02\x00\x00\x00", 8), 0xFFFFFFFDu, 1},
      {big, 1u ^ (7u << 24), 1u + (7u << 24)},
  };
  for (const Row& row : rows) {
    const std::string path = dir.File("f");
    Write(path, row.bytes);
    records::QornLibClient r;
    AddFileFacts(path.c_str(), &r, kFileFactsChecksum);
    EXPECT_EQ(testing_util::Tag(r), "FILE");
    // The record stores signed 32-bit values, so the expected words are cast before printing:
    // FFFFFFFD reads as -3.
    EXPECT_EQ(Fields(r), (std::vector<FieldRow>{{520, "DataXOR", std::to_string(static_cast<i32>(row.xorWord)), 'E'},
                                                {521, "DataSum", std::to_string(static_cast<i32>(row.sum)), 'E'}}))
        << row.bytes.size();
  }
}

TEST(FileFacts, ChecksumsOverManyReads) {
  testing_util::TempFolder dir;
  // 200003 bytes take three full reads of 65536 and a last one of 3395. That remainder is 53
  // blocks of 64 bytes and 3 single bytes, so the padded tail is reached after the block loop.
  std::string bytes(200003, '\0');
  u32 xorWord = 0, sum = 0;
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7) % 251);
  for (size_t i = 0; i < bytes.size(); i += 4) {
    u32 w = 0;
    // Builds each little-endian word byte by byte, independently of the vector code under test;
    // bytes past the end count as zero.
    for (size_t k = 0; k < 4 && i + k < bytes.size(); ++k) w |= static_cast<u32>(static_cast<u8>(bytes[i + k])) << (8 * k);
    xorWord ^= w;
    sum += w;
  }
  const std::string path = dir.File("many");
  Write(path, bytes);
  records::QornLibClient r;
  AddFileFacts(path.c_str(), &r, kFileFactsChecksum);
  EXPECT_EQ(Value(r, 520), std::to_string(static_cast<i32>(xorWord)));
  EXPECT_EQ(Value(r, 521), std::to_string(static_cast<i32>(sum)));
}

TEST(FileFacts, LargeFilesGetNoChecksum) {
  testing_util::TempFolder dir;
  const std::string path = dir.File("sparse");
  // The limit itself is already too large, and one byte less is still summed. Growing an empty
  // file with ftruncate gives zero bytes without writing 50 MB.
  for (i64 size : {kFileFactsChecksumLimit, kFileFactsChecksumLimit - 1}) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    records::QornLibClient r;
    AddFileFacts(path.c_str(), &r, kFileFactsChecksum | kFileFactsInfo);
    if (size == kFileFactsChecksumLimit) {
      EXPECT_EQ(Value(r, 520), "<absent>");
      // Only the checksum is left out; the size is still reported.
      EXPECT_EQ(Value(r, 503), std::to_string(kFileFactsChecksumLimit));
    } else {
      EXPECT_EQ(Value(r, 520), "0");  // all zero bytes
    }
  }
}

TEST(FileFacts, WhatEachFlagAdds) {
  testing_util::TempFolder dir;
  const std::string path = dir.File("plain");
  Write(path, "abc");
  records::QornLibClient none;
  // Even with no flags the record is started, so it has a tag but no fields.
  AddFileFacts(path.c_str(), &none, 0);
  EXPECT_EQ(Ids(none), std::vector<u32>{});
  EXPECT_EQ(testing_util::Tag(none), "FILE");

  records::QornLibClient missing;
  // The path is added before the file is opened, so it is the one field left when the open fails.
  AddFileFacts(dir.File("missing").c_str(), &missing, kFileFactsPath | kFileFactsInfo | kFileFactsChecksum);
  EXPECT_EQ(Fields(missing), (std::vector<FieldRow>{{213, "Path", dir.File("missing"), 's'}}));

  records::QornLibClient all;
  AddFileFacts(path.c_str(), &all, kFileFactsPath | kFileFactsInfo | kFileFactsChecksum);
  // The order matters: the checksum fields 520 and 521 are added while the file is still open,
  // ahead of the facts from 500 on.
  std::vector<u32> expected = {213, 520, 521, 500, 501, 502, 503, 504, 505, 506, 507, 508, 509};
  struct statx sx {};
  ASSERT_EQ(::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &sx), 0);
  // Field 510 depends on whether the file system keeps a birth time, so the test asks the same
  // question itself.
  if (sx.stx_mask & STATX_BTIME) expected.push_back(510);
  expected.push_back(511);
  expected.push_back(512);
  EXPECT_EQ(Ids(all), expected);
  EXPECT_EQ(Value(all, 500), "128");  // a plain file
  EXPECT_EQ(Value(all, 503), "3");

  // A record that already has fields gets the facts added to it.
  records::QornLibClient existing;
  existing.StartRecord("DATS");
  // This field takes the record past its 8-byte start; without it AddFileFacts would begin a
  // "FILE" record instead.
  existing.AddLong(1, 5);
  AddFileFacts(path.c_str(), &existing, kFileFactsPath);
  EXPECT_EQ(testing_util::Tag(existing), "DATS");
  EXPECT_EQ(Ids(existing), (std::vector<u32>{1, 213}));
}

TEST(FileFacts, HardLinksShareVolumeAndIndex) {
  testing_util::TempFolder dir;
  const std::string a = dir.File("a");
  const std::string b = dir.File("b");
  Write(a, "x");
  ASSERT_EQ(::link(a.c_str(), b.c_str()), 0);
  records::QornLibClient ra, rb;
  AddFileFacts(a.c_str(), &ra, kFileFactsInfo);
  AddFileFacts(b.c_str(), &rb, kFileFactsInfo);
  for (u32 id : {501u, 505u, 506u}) EXPECT_EQ(Value(ra, id), Value(rb, id)) << id;
  EXPECT_EQ(Value(ra, 504), "2");
  struct stat st {};
  ASSERT_EQ(::stat(a.c_str(), &st), 0);
  // Field 506 is printed as a signed number, so it may be negative. Casting both sides to u32
  // compares the low 32 bits of the inode number.
  EXPECT_EQ(static_cast<u32>(std::stoll(Value(ra, 506))), static_cast<u32>(st.st_ino));
}

TEST(FileFacts, AttributesOfFoldersHiddenAndReadOnlyFiles) {
  testing_util::TempFolder dir;
  const std::string hidden = dir.File(".hidden");
  Write(hidden, "");
  ASSERT_EQ(::chmod(hidden.c_str(), 0444), 0);
  // The hidden file has mode 0444, so 0x2 for the leading dot and 0x1 for the missing write bit
  // give 0x3. The name "." does not count as hidden, which leaves the folder bit alone.
  struct Row {
    std::string path;
    u32 attributes;
  } rows[] = {{dir.path(), 0x10}, {hidden, 0x3}, {dir.path() + "/.", 0x10}};
  for (const Row& row : rows) {
    records::QornLibClient r;
    AddFileFacts(row.path.c_str(), &r, kFileFactsInfo | kFileFactsChecksum);
    EXPECT_EQ(Value(r, 500), std::to_string(row.attributes)) << row.path;
    EXPECT_EQ(Value(r, 520), row.path == hidden ? "0" : "<absent>");  // folders are not read
  }
}

TEST(FileFacts, AFifoGivesFactsWithoutHanging) {
  testing_util::TempFolder dir;
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  records::QornLibClient r;
  // No writer ever opens the FIFO, so a blocking open would wait forever. Not being a regular
  // file, it gets no checksum even though one is asked for.
  AddFileFacts(fifo.c_str(), &r, kFileFactsInfo | kFileFactsChecksum);
  EXPECT_EQ(Value(r, 520), "<absent>");
  EXPECT_EQ(Value(r, 500), "128");
}

TEST(FileFacts, TimesMatchTheFileSystemInUtc) {
  testing_util::TempFolder dir;
  const std::string path = dir.File("t");
  Write(path, "x");
  // utimensat takes the access time first and the modification time second. The two differ, so
  // swapped fields would be noticed.
  const struct timespec times[2] = {{1600000000, 123456789}, {1700000000, 987654321}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  records::QornLibClient r;
  AddFileFacts(path.c_str(), &r, kFileFactsInfo);
  records::QornLibClientDecoder d(&r);
  struct Expect {
    u32 pair, calendar;
    const timespec& t;
  } expects[] = {{508, 511, times[0]}, {509, 512, times[1]}};
  for (const Expect& e : expects) {
    // For the access time this is (1600000000 + 11644473600) * 10000000 + 1234567 =
    // 132444736001234567; the last 89 nanoseconds are cut off.
    const u64 fileTime = (static_cast<u64>(e.t.tv_sec) + 11644473600u) * 10000000u + static_cast<u64>(e.t.tv_nsec) / 100;
    EXPECT_EQ(Pair(r, e.pair), fileTime);
    foundation::SystemTime st{};
    // One decoder serves both rounds, so it has to go back to the first field each time.
    d.Reset();
    bool found = false;
    while (d.Next()) {
      if (d.GetId() == e.calendar) found = d.GetDateTime(&st) == 1;
    }
    ASSERT_TRUE(found) << e.calendar;
    struct tm utc {};
    gmtime_r(&e.t.tv_sec, &utc);
    EXPECT_EQ(st.year, utc.tm_year + 1900);
    EXPECT_EQ(st.month, utc.tm_mon + 1);
    EXPECT_EQ(st.day, utc.tm_mday);
    EXPECT_EQ(st.hour, utc.tm_hour);
    EXPECT_EQ(st.minute, utc.tm_min);
    EXPECT_EQ(st.second, utc.tm_sec);
    // The calendar form keeps whole milliseconds: 123 for the first time and 987 for the second.
    EXPECT_EQ(st.milliseconds, e.t.tv_nsec / 1000000);
  }
  struct statx sx {};
  ASSERT_EQ(::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &sx), 0);
  // Without a birth time the pair 507 is still written, as zero, but the calendar field 510 is
  // left out.
  if ((sx.stx_mask & STATX_BTIME) == 0) {
    EXPECT_EQ(Pair(r, 507), 0u);
    EXPECT_EQ(Value(r, 510), "<absent>");
  } else {
    EXPECT_NE(Value(r, 510), "<absent>");
  }
}

TEST(FileFacts, FileTimesOfEdgeDates) {
  EXPECT_EQ(internal::FileTimeOf(0, 0), 116444736000000000u);
  // Exactly the start of 1601 plus 100 nanoseconds is one unit, the smallest non-zero file time.
  EXPECT_EQ(internal::FileTimeOf(-11644473600, 100), 1u);
  EXPECT_EQ(internal::FileTimeOf(-11644473601, 0), 0u);  // before 1601
  // Adding the offset would overflow a signed 64-bit number, so the range check has to refuse this
  // before the sum.
  EXPECT_EQ(internal::FileTimeOf(INT64_MAX, 0), 0u);
}

}  // namespace
}  // namespace lw::exchange
