#include "data/journal/qorn_lib_file_dati.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <unistd.h>

#include <optional>
#include <random>

#include "data/journal/journal_test_support.h"
#include "foundation/encoding/little_endian.h"
#include "foundation/values/field_value.h"
#include "platform/clock.h"
#include "platform/testing/fake_clock.h"

namespace lw::data {
namespace {

using journal_test::BuildJournal;
using journal_test::Delivered;
using journal_test::JournalImage;
using journal_test::ReadAllRecords;
using journal_test::ReadFileBytes;
using journal_test::TempFolder;
using journal_test::TxBytes;
using journal_test::WriteFileBytes;
using records::QornLibClient;

std::vector<u8> Hex(const char* text) {
  std::vector<u8> out;
  for (const char* p = text; *p;) {
    if (*p == ' ' || *p == '|') {
      ++p;
      continue;
    }
    out.push_back(static_cast<u8>(std::stoi(std::string(p, 2), nullptr, 16)));
    p += 2;
  }
  return out;
}

TEST(Journal, ExampleRecordIsAppendedExactlyAndDeletedByItsTagOnly) {
  TempFolder dir;
  const std::string path = dir.File("j.dat");
  QornLibClient image;
  image.StartRecord("DATI");
  image.AddByte(11, 'I');
  image.AddCString(8, "abc");
  image.AddLong(100, 5);
  const std::vector<u8> expected = Hex("44 41 54 49 | 17 00 00 00 | 42 0B 49 | 74 08 03 61 62 63 | 45 64 05 00 00 00");
  {
    QornLibFileDATI j;
    ASSERT_EQ(j.OpenAppend(path.c_str(), 1), 1);
    EXPECT_EQ(j.Append(&image), 23);
    EXPECT_EQ(j.FileSize, 23);
    QornLibClient tooShort;
    tooShort.AppendRaw(reinterpret_cast<const u8*>("DATI"), 4);
    EXPECT_EQ(j.Append(&tooShort), 0);
  }
  ASSERT_EQ(ReadFileBytes(path), expected);

  QornLibFileDATI j;
  ASSERT_EQ(j.OpenUpdate(path.c_str(), 1), 1);
  EXPECT_EQ(j.DeleteWhere(100, "4"), 0);
  j.Rewind();
  EXPECT_EQ(j.DeleteWhere(100, "5"), 1);
  j.Close();
  std::vector<u8> after = expected;
  std::copy_n(reinterpret_cast<const u8*>("JUNK"), 4, after.begin());
  EXPECT_EQ(ReadFileBytes(path), after);
}

TEST(Journal, InPlaceWritesAreRefusedOnAppendOpens) {
  // With O_APPEND the bytes would land at the end of the file and read as damage there.
  TempFolder dir;
  const std::string path = dir.File("j.dat");
  WriteFileBytes(path, journal_test::MakeRecord(1, 40));
  QornLibFileDATI j;
  ASSERT_EQ(j.OpenAppend(path.c_str(), 1), 1);
  EXPECT_EQ(j.MarkJunk(), 0);
  EXPECT_EQ(j.DeleteWhere(100, "1"), 0);
  j.Close();
  EXPECT_EQ(ReadFileBytes(path), journal_test::MakeRecord(1, 40));
}

// ---- Damage ----

struct DamageCase {
  std::string name;
  std::vector<u8> bytes;
  std::vector<size_t> expected;  // indexes of the written records to be delivered, in order
  i32 resyncs = -1;              // -1: not checked
  size_t garbage_start = 0, garbage_end = 0;  // fabricated records may lie only here
};

const std::vector<i32> kSizes = {8, 9, 40, 2214, 2215, 5000, 100000, 60, 41, 3000};

std::vector<size_t> AllBut(size_t n, std::vector<size_t> missing) {
  std::vector<size_t> v;
  for (size_t i = 0; i < n; ++i) {
    if (std::find(missing.begin(), missing.end(), i) == missing.end()) v.push_back(i);
  }
  return v;
}

std::vector<u8> Garbage(size_t n, int kind, u32 seed) {
  std::vector<u8> g(n, kind == 0 ? 0x00 : 0xFF);
  if (kind == 2) {
    std::mt19937 rng(seed);
    for (u8& b : g) b = static_cast<u8>(rng());
  }
  return g;
}

std::vector<DamageCase> DamageCases() {
  const JournalImage base = BuildJournal(kSizes);
  const size_t n = base.records.size();
  std::vector<DamageCase> cases;
  // Truncated tails: inside the last header, just after it, in the body, one byte short.
  const size_t last = base.offsets.back();
  for (size_t keep : {1, 3, 7, 8, 20, 2999}) {
    DamageCase c{"tail cut at +" + std::to_string(keep), {}, AllBut(n, {n - 1}), 0};
    c.bytes.assign(base.bytes.begin(), base.bytes.begin() + static_cast<std::ptrdiff_t>(last + keep));
    cases.push_back(c);
  }
  // Garbage between records k and k + 1 (also before the very last record); sizes around the scan's
  // chunk boundaries put the next header across one.
  for (size_t k : {size_t{1}, size_t{5}, n - 2}) {
    for (size_t g : {1, 3, 7, 8, 9, 4084, 4087, 4090, 4095, 4096, 4097, 100000}) {
      for (int kind : {0, 1, 2}) {
        DamageCase c{"garbage " + std::to_string(g) + " kind " + std::to_string(kind) + " after " +
                         std::to_string(k),
                     {}, AllBut(n, {}), 1};
        const size_t at = base.offsets[k + 1];
        c.bytes.assign(base.bytes.begin(), base.bytes.begin() + static_cast<std::ptrdiff_t>(at));
        const std::vector<u8> junk = Garbage(g, kind, static_cast<u32>(g * 7 + k));
        c.bytes.insert(c.bytes.end(), junk.begin(), junk.end());
        c.bytes.insert(c.bytes.end(), base.bytes.begin() + static_cast<std::ptrdiff_t>(at), base.bytes.end());
        c.garbage_start = at;
        c.garbage_end = at + g;
        cases.push_back(c);
      }
    }
  }
  // Bad length words: the record is lost, the rest follow.
  for (u32 bad : {0u, 7u, 0xFFFFFFFFu, 0x7FFFFFFFu}) {
    for (size_t k : {2, 6}) {
      DamageCase c{"length " + std::to_string(bad) + " at " + std::to_string(k), base.bytes, AllBut(n, {k}), 1};
      for (int i = 0; i < 4; ++i) c.bytes[base.offsets[k] + 4 + i] = static_cast<u8>(bad >> (8 * i));
      cases.push_back(c);
    }
  }
  // A fake chain of empty records: what it fabricates cannot be told from records, but no written
  // record may come out changed.
  {
    DamageCase c{"fake chain", {}, AllBut(n, {}), -1};
    const size_t at = base.offsets[4];
    c.bytes.assign(base.bytes.begin(), base.bytes.begin() + static_cast<std::ptrdiff_t>(at));
    for (int i = 0; i < 10; ++i) {
      for (int b : {0x44, 0x41, 0x54, 0x49, 8, 0, 0, 0}) c.bytes.push_back(static_cast<u8>(b));  // "DATI", 8
    }
    c.bytes.push_back(0);
    c.bytes.insert(c.bytes.end(), base.bytes.begin() + static_cast<std::ptrdiff_t>(at), base.bytes.end());
    c.garbage_start = at;
    c.garbage_end = at + 81;
    cases.push_back(c);
  }
  return cases;
}

// Delivered records must be the expected written ones, byte for byte and in order; anything else must
// lie wholly inside the garbage.
void CheckDelivered(const DamageCase& c, const JournalImage& base, const Delivered& d) {
  std::vector<size_t> got;
  for (size_t i = 0; i < d.records.size(); ++i) {
    const auto& r = d.records[i];
    auto it = std::find(base.records.begin(), base.records.end(), r);
    const bool in_garbage = d.starts[i] >= static_cast<i64>(c.garbage_start) &&
                            d.starts[i] + static_cast<i64>(r.size()) <= static_cast<i64>(c.garbage_end);
    if (it != base.records.end() && !in_garbage) {
      got.push_back(static_cast<size_t>(it - base.records.begin()));
    } else {
      EXPECT_TRUE(in_garbage) << c.name << ": record at " << d.starts[i] << " is neither written nor garbage";
    }
  }
  EXPECT_EQ(got, c.expected) << c.name;
}

TEST(JournalDamage, EveryCaseDeliversTheSoundRecords) {
  TempFolder dir;
  const JournalImage base = BuildJournal(kSizes);
  const std::string path = dir.File("damaged.dat");
  for (const DamageCase& c : DamageCases()) {
    WriteFileBytes(path, c.bytes);
    QornLibFileDATI j;
    ASSERT_EQ(j.OpenRead(path.c_str()), 1);
    const Delivered d = ReadAllRecords(&j, 0);
    CheckDelivered(c, base, d);
    if (c.resyncs >= 0) {
      EXPECT_EQ(j.Resyncs, c.resyncs) << c.name;
    }

    // The finders read through the same validated path: the same records, the DATI ones by tag.
    QornLibFileDATI f;
    ASSERT_EQ(f.OpenRead(path.c_str()), 1);
    Delivered byTag;
    QornLibClient request;
    while (f.FindNextByTag("DATI", &request) && byTag.records.size() < 1000) {
      byTag.records.push_back(TxBytes(request));
      byTag.starts.push_back(f.Tell() - static_cast<i64>(byTag.records.back().size()));
    }
    CheckDelivered(c, base, byTag);
  }
}

TEST(JournalDamage, AWholeTornTailIsScannedOnce) {
  // A failed resynchronisation ends the read: the tail is not rescanned from every 8th byte.
  TempFolder dir;
  JournalImage image = BuildJournal({40, 60});
  std::vector<u8> torn = journal_test::MakeRecord(9, 1 << 20);
  torn.resize(torn.size() - 1);
  image.bytes.insert(image.bytes.end(), torn.begin(), torn.end());
  const std::string path = dir.File("torn.dat");
  WriteFileBytes(path, image.bytes);
  QornLibFileDATI j;
  ASSERT_EQ(j.OpenRead(path.c_str()), 1);
  EXPECT_EQ(ReadAllRecords(&j, 0).records.size(), 2u);
  EXPECT_EQ(j.ResyncFailures, 1);
  EXPECT_EQ(j.Resyncs, 0);
}

TEST(JournalDamage, RecordsThatNeverChainCostOnePass) {
  // Every record is followed by one stray byte, so no candidate ever chains: without remembering what
  // a scan found, each record would rescan the rest of the file (hours for these 4 MiB).
  TempFolder dir;
  std::vector<u8> bytes;
  for (int i = 0; i < 400000; ++i) {
    for (int b : {0x41, 0x41, 0x41, 0x41, 9, 0, 0, 0, 0x58, 0}) bytes.push_back(static_cast<u8>(b));
  }
  const std::string path = dir.File("stray.dat");
  WriteFileBytes(path, bytes);
  QornLibFileDATI j;
  ASSERT_EQ(j.OpenRead(path.c_str()), 1);
  EXPECT_EQ(ReadAllRecords(&j, 0).records.size(), 1u);
  QornLibClient out;
  j.Rewind();
  EXPECT_EQ(j.ReadLast(1000000, &out), 1);
  EXPECT_EQ(j.FindNextByTag("AAAA", &out), 0);
  // The tail walk of an append open: garbage that is no torn record stays.
  QornLibFileDATI writer;
  ASSERT_EQ(writer.OpenAppend(path.c_str(), 0), 1);
  EXPECT_EQ(writer.FileSize, static_cast<i64>(bytes.size()));
}

TEST(JournalDamage, ATornHeaderDoesNotSwallowTheRecordsBehindIt) {
  // A writer died inside a large record and later records were appended behind its torn bytes (by a
  // writer that did not cut the tail): the torn header's length runs over them.
  TempFolder dir;
  JournalImage image = BuildJournal({40, 60});
  std::vector<u8> torn = journal_test::MakeRecord(2, 5000);
  torn.resize(100);
  image.bytes.insert(image.bytes.end(), torn.begin(), torn.end());
  const size_t tornEnd = image.bytes.size();
  for (i32 i = 3; i < 40; ++i) {
    const std::vector<u8> r = journal_test::MakeRecord(i, 200);
    image.bytes.insert(image.bytes.end(), r.begin(), r.end());
  }
  const std::string path = dir.File("torn.dat");
  WriteFileBytes(path, image.bytes);
  QornLibFileDATI j;
  ASSERT_EQ(j.OpenRead(path.c_str()), 1);
  const Delivered d = ReadAllRecords(&j, 0);
  ASSERT_EQ(d.records.size(), 2u + 37u);
  EXPECT_EQ(d.starts[2], static_cast<i64>(tornEnd));
  for (size_t i = 2; i < d.records.size(); ++i) {
    EXPECT_EQ(d.records[i], journal_test::MakeRecord(static_cast<i32>(i + 1), 200));
  }
}

TEST(Journal, DeletedRecordsAreSkippedOnlyWhenAsked) {
  TempFolder dir;
  JournalImage image = BuildJournal({40, 40, 40, 40});
  std::copy_n(reinterpret_cast<const u8*>("JUNK"), 4, image.bytes.begin() + static_cast<std::ptrdiff_t>(image.offsets[1]));
  std::copy_n(reinterpret_cast<const u8*>("DELE"), 4, image.bytes.begin() + static_cast<std::ptrdiff_t>(image.offsets[2]));
  const std::string path = dir.File("j.dat");
  WriteFileBytes(path, image.bytes);
  QornLibFileDATI j;
  ASSERT_EQ(j.OpenRead(path.c_str()), 1);
  EXPECT_EQ(ReadAllRecords(&j, 1).starts, (std::vector<i64>{0, static_cast<i64>(image.offsets[3])}));
  j.Rewind();
  EXPECT_EQ(ReadAllRecords(&j, 0).records.size(), 4u);
  EXPECT_EQ(j.RecordsRead, 6);
  EXPECT_EQ(j.MaxRecord, 32);
  EXPECT_EQ(j.MinRecord, 32);
}

// ---- Finders and whole-file readers ----

std::vector<u8> Named(const char* name, i32 value, char kind = 'I') {
  QornLibClient c;
  c.StartRecord("DATI");
  c.AddByte(11, static_cast<u8>(kind));
  c.AddCString(8, name);
  c.AddLong(100, static_cast<u32>(value));
  c.AddCString(101, value % 2 ? "odd" : "even");
  return TxBytes(c);
}

TEST(Journal, FindersReturnTheRightRecords) {
  TempFolder dir;
  const std::string path = dir.File("j.dat");
  JournalImage image;
  image.Add(Named("alpha", 1));
  image.Add(Named("beta", 2, 'E'));
  image.Add(Named("alpha", 3));
  image.Add(Named("alphabet", 4));
  image.Add(journal_test::MakeRecord(5, 40));
  WriteFileBytes(path, image.bytes);
  QornLibFileDATI j;
  ASSERT_EQ(j.OpenRead(path.c_str()), 1);
  QornLibClient r;
  ASSERT_EQ(j.FindByName("alpha", &r), 1);  // the later of two
  EXPECT_EQ(TxBytes(r), image.records[2]);
  EXPECT_EQ(j.FindByName("alp", &r), 0);

  j.Rewind();
  ASSERT_EQ(j.ReadNextImage(&r), 1);
  EXPECT_EQ(TxBytes(r), image.records[0]);
  ASSERT_EQ(j.ReadNextImage(&r), 1);  // "beta" is a change, not an image
  EXPECT_EQ(TxBytes(r), image.records[2]);

  j.Rewind();
  ASSERT_EQ(j.FindNextByTagAndText("DATI", &r, 101, "even"), 1);
  EXPECT_EQ(TxBytes(r), image.records[1]);
  EXPECT_EQ(j.FindNextByTagAndText("DATI", &r, 101, "eve"), 0);  // the same bytes, not a prefix

  // Whole texts: "alpha" does not match "alphabet" by its first characters.
  j.Rewind();
  ASSERT_EQ(j.FindNextWhereText(&r, 8, "alphabet"), 1);
  EXPECT_EQ(TxBytes(r), image.records[3]);
  j.Rewind();
  ASSERT_EQ(j.FindNextWhereText(&r, 100, "3"), 1);  // a number read as its text
  EXPECT_EQ(TxBytes(r), image.records[2]);
  EXPECT_EQ(j.FindNextWhereText(&r, 8, "alph"), 0);

  j.Rewind();
  foundation::FieldValue four;
  four.SetLong(4);
  ASSERT_EQ(j.FindNextWhere(100, four, "DATI", &r), 1);
  EXPECT_EQ(TxBytes(r), image.records[3]);
  j.Rewind();
  EXPECT_EQ(j.FindNextWhere(100, four, "DATS", nullptr), 0);

  EXPECT_EQ(j.ExistsNumber(100, 2), 1);
  EXPECT_EQ(j.ExistsNumber(100, 7), 0);
}

TEST(Journal, ReadAllAndReadLast) {
  TempFolder dir;
  const std::string path = dir.File("j.dat");
  JournalImage image = BuildJournal({40, 50, 60, 70});
  std::copy_n(reinterpret_cast<const u8*>("JUNK"), 4, image.bytes.begin() + static_cast<std::ptrdiff_t>(image.offsets[1]));
  WriteFileBytes(path, image.bytes);
  QornLibFileDATI j;
  ASSERT_EQ(j.OpenRead(path.c_str()), 1);

  QornLibClient all;
  EXPECT_EQ(j.ReadAll(&all), 3);  // deleted skipped
  EXPECT_EQ(all.GetTxLength(), 8 + 40 + 60 + 70 + 3);

  // Newest first, deleted included.
  auto lengths = [](QornLibClient& out) {
    std::vector<i32> v;
    const u8* p = out.GetTxBuffer() + 8;
    const u8* end = out.GetTxBuffer() + out.GetTxLength();
    while (p < end && *p == '+') {
      v.push_back(static_cast<i32>(foundation::LoadU32(p + 5)));
      p += 1 + v.back();
    }
    return v;
  };
  for (auto [n, expected] : std::vector<std::pair<i32, std::vector<i32>>>{
           {2, {70, 60}}, {100, {70, 60, 50, 40}}, {0, {}}}) {
    QornLibClient out;
    out.StartRecord("ARAY");
    j.Rewind();
    EXPECT_EQ(j.ReadLast(n, &out), static_cast<i32>(expected.size()));
    EXPECT_EQ(lengths(out), expected);
  }

  WriteFileBytes(path, {});
  QornLibFileDATI empty;
  ASSERT_EQ(empty.OpenRead(path.c_str()), 1);
  QornLibClient r;
  EXPECT_EQ(empty.ReadNext(&r, 0), 0);
  EXPECT_EQ(empty.ReadAll(&all), 0);
  EXPECT_EQ(TxBytes(all), Hex("41 52 41 59 08 00 00 00"));
}

// ---- Opening ----

TEST(JournalOpen, RetriesAsTheTimeOutSaysThenGivesUp) {
  EXPECT_EQ(QornLibFileDATI::TriesFor(1), 10);
  EXPECT_EQ(QornLibFileDATI::TriesFor(0), 0);
  EXPECT_EQ(QornLibFileDATI::TriesFor(-1), 3000);  // a negative time-out means 300 seconds
  EXPECT_EQ(QornLibFileDATI::TriesFor(0x7FFFFFFF), 864000);

  TempFolder dir;
  const std::string path = dir.File("j.dat");
  std::optional<plat::test_support::FakeClock> clock(std::in_place);
  clock->OnSleep([](u32 ms) { EXPECT_EQ(ms, 100u); });
  // Locks of two open files conflict even inside one process.
  QornLibFileDATI holder;
  ASSERT_EQ(holder.OpenAppend(path.c_str(), 0), 1);
  QornLibFileDATI second;
  clock->ClearSleeps();
  EXPECT_EQ(second.OpenAppend(path.c_str(), 1), 0);
  EXPECT_EQ(clock->SleepCount(), 10u);  // 12 tries, 10 pauses
  clock->ClearSleeps();
  EXPECT_EQ(second.OpenUpdate(path.c_str(), 0), 0);
  EXPECT_EQ(clock->SleepCount(), 0u);
  holder.Close();
  EXPECT_EQ(second.OpenUpdate(path.c_str(), 1), 1);
  second.Close();

  // A missing file for update gives up at once; so does a folder that is not there for append.
  clock->ClearSleeps();
  EXPECT_EQ(second.OpenUpdate(dir.File("missing").c_str(), 5), 0);
  EXPECT_EQ(second.OpenAppend(dir.File("no/such/folder").c_str(), 5), 0);
  EXPECT_EQ(clock->SleepCount(), 0u);
  clock.reset();

  EXPECT_EQ(second.OpenRead(std::string(300, 'a').c_str()), 0);
  EXPECT_EQ(second.OpenRead(dir.path().c_str()), 0);  // a folder is no journal
}

TEST(JournalOpen, AppendCutsATornTailButKeepsDamageInTheMiddle) {
  TempFolder dir;
  const std::string path = dir.File("j.dat");
  JournalImage image = BuildJournal({40, 60, 80});
  std::vector<u8> bytes = image.bytes;
  // Garbage in the middle, then a torn record at the end.
  bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(image.offsets[2]), 5, 0xFF);
  const size_t whole = bytes.size();
  std::vector<u8> torn = journal_test::MakeRecord(7, 500);
  bytes.insert(bytes.end(), torn.begin(), torn.begin() + 200);
  WriteFileBytes(path, bytes);
  QornLibFileDATI j;
  ASSERT_EQ(j.OpenAppend(path.c_str(), 0), 1);
  EXPECT_EQ(j.FileSize, static_cast<i64>(whole));
  const std::vector<u8> next = journal_test::MakeRecord(8, 90);
  EXPECT_EQ(j.AppendBytes(next.data(), 90), 90);
  j.Close();
  bytes.resize(whole);
  bytes.insert(bytes.end(), next.begin(), next.end());
  EXPECT_EQ(ReadFileBytes(path), bytes);
}

TEST(JournalOpen, PositionsPastTwoGibibytes) {
  // A sparse file: one record spans the first 2 GiB without taking disk space.
  TempFolder dir;
  const std::string path = dir.File("big.dat");
  const i64 padding = 0x7FFFFFF0;
  {
    std::vector<u8> header = Hex("50 41 44 53 F0 FF FF 7F");
    WriteFileBytes(path, header);
    ASSERT_EQ(::truncate(path.c_str(), padding), 0);
  }
  const std::vector<u8> a = journal_test::MakeRecord(1, 100);
  const std::vector<u8> b = journal_test::MakeRecord(2, 120);
  {
    QornLibFileDATI j;
    ASSERT_EQ(j.OpenAppend(path.c_str(), 0), 1);
    ASSERT_EQ(j.FileSize, padding);
    EXPECT_EQ(j.AppendBytes(a.data(), 100), 100);
    EXPECT_EQ(j.AppendBytes(b.data(), 120), 120);
    EXPECT_EQ(j.Tell(), padding + 220);
    EXPECT_EQ(j.FileSizeOnDisk(), padding + 220);
  }
  QornLibFileDATI j;
  ASSERT_EQ(j.OpenRead(path.c_str()), 1);
  j.Seek(padding);
  QornLibClient r;
  i64 at = 0;
  ASSERT_EQ(j.ReadNext(&r, 0, &at), 1);
  EXPECT_EQ(at, padding);
  ASSERT_EQ(j.ReadNext(&r, 0, &at), 1);
  EXPECT_EQ(at, padding + 100);
  EXPECT_GT(at, static_cast<i64>(0x7FFFFFFF));
  EXPECT_EQ(TxBytes(r), b);
  EXPECT_EQ(j.Tell(), padding + 220);
}

}  // namespace
}  // namespace lw::data
