// Damage at random places in journals whose records carry embedded records and texts that spell record
// headers, as stored images do: every record the reader delivers is one that was written, at the place it
// was written, or lies wholly inside a damaged stretch; no record left whole by the damage is lost.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "data/journal/journal_test_support.h"
#include "data/journal/qorn_lib_file_dati.h"
#include "foundation/encoding/little_endian.h"

namespace lw::data {
namespace {

using journal_test::Delivered;
using journal_test::ReadAllRecords;
using journal_test::TempFolder;
using journal_test::WriteFileBytes;
using records::QornLibClient;
using FileBytes = std::vector<u8>;

// Bytes that read as a chain of two records: "DATI" of 16 bytes (8 bytes of body), then "DATI" of 8.
FileBytes HeaderLookalike() {
  FileBytes b = {'D', 'A', 'T', 'I', 16, 0, 0, 0, 'E', 1, 2, 0, 0, 0, 'A', 3, 'D', 'A', 'T', 'I', 8, 0, 0, 0};
  return b;
}

// A journal record with rows (one nested, one ending the record) and a text spelling headers.
FileBytes RichRecord(i32 seq, std::mt19937* random) {
  QornLibClient c;
  c.StartRecord("DATI");
  c.AddByte(11, 'I');
  c.AddLong(100, static_cast<u32>(seq));
  const FileBytes lookalike = HeaderLookalike();
  c.AddString(300, lookalike.data(), static_cast<i32>(lookalike.size()));
  const i32 rows = 1 + static_cast<i32>((*random)() % 3);
  for (i32 r = 0; r < rows; ++r) {
    QornLibClient row;
    row.StartRecord("ROWS");
    row.AddLong(101, static_cast<u32>(r));
    if (r == 0) {
      QornLibClient inner;
      inner.StartRecord("DATI");
      inner.AddLong(102, static_cast<u32>(seq));
      row.EmbedRecord(&inner);
    }
    // Now and then a large text, so that scans cross their chunks inside a record.
    if ((*random)() % 6 == 0) {
      const std::string filler(4000 + (*random)() % 3000, static_cast<char>('a' + seq % 26));
      row.AddCString(103, filler.c_str());
    }
    row.AddString(104, lookalike.data(), static_cast<i32>(lookalike.size()));
    c.EmbedRecord(&row);
  }
  return journal_test::TxBytes(c);
}

struct Span {
  size_t start, end;
};

struct Trial {
  FileBytes bytes;
  std::vector<Span> records;  // where each written record stands in the damaged file
  std::vector<bool> whole;    // whether the damage left it whole
  std::vector<Span> damaged;  // garbage and the records it tore, in the damaged file
  std::vector<FileBytes> written;
};

// withHeads: the garbage may be the head of a record (a sound header whose length runs over what
// follows, as a writer that died inside a record leaves it). Such a head whose length ends just where
// further damage begins, with whole records in between, cannot be told from a whole record that holds
// copies of records in a text, so heads come only as the one damage of a journal.
FileBytes Garbage(std::mt19937* random, const std::vector<FileBytes>& written, bool withHeads) {
  const size_t n = 1 + (*random)() % 5000;
  switch ((*random)() % (withHeads ? 4 : 3)) {
    case 0:
      return FileBytes(n, 0);
    case 1:
      return FileBytes(n, 0xFF);
    case 3: {
      const FileBytes& r = written[(*random)() % written.size()];
      return FileBytes(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(1 + (*random)() % (r.size() - 1)));
    }
    case 2: {
      FileBytes g(n);
      for (u8& b : g) b = static_cast<u8>((*random)());
      return g;
    }
    default:
      return FileBytes();
  }
}

Trial MakeTrial(u32 seed) {
  std::mt19937 random(seed);
  Trial t;
  const size_t count = 5 + random() % 20;
  for (size_t i = 0; i < count; ++i) t.written.push_back(RichRecord(static_cast<i32>(i), &random));
  for (const FileBytes& r : t.written) {
    t.records.push_back({t.bytes.size(), t.bytes.size() + r.size()});
    t.bytes.insert(t.bytes.end(), r.begin(), r.end());
  }
  t.whole.assign(count, true);
  // One to three insertions of garbage at random places (inside a record it tears that record), and
  // sometimes a cut tail.
  const size_t insertions = 1 + random() % 3;
  const bool cutTail = random() % 4 == 0;
  for (size_t k = 0; k < insertions; ++k) {
    const size_t at = random() % (t.bytes.size() + 1);
    const FileBytes g = Garbage(&random, t.written, insertions == 1 && !cutTail);
    t.bytes.insert(t.bytes.begin() + static_cast<std::ptrdiff_t>(at), g.begin(), g.end());
    Span hurt{at, at + g.size()};
    for (size_t i = 0; i < count; ++i) {
      Span& r = t.records[i];
      if (r.start >= at) {
        r.start += g.size();
        r.end += g.size();
      } else if (r.end > at) {
        r.end += g.size();
        t.whole[i] = false;
        hurt = {std::min(hurt.start, r.start), std::max(hurt.end, r.end)};
      }
    }
    for (Span& d : t.damaged) {
      if (d.start >= at) {
        d.start += g.size();
        d.end += g.size();
      } else if (d.end > at) {
        d.end += g.size();
      }
    }
    t.damaged.push_back(hurt);
  }
  if (cutTail) {
    const size_t cut = random() % (t.bytes.size() + 1);
    t.bytes.resize(cut);
    for (size_t i = 0; i < count; ++i) {
      if (t.records[i].end > cut) {
        t.whole[i] = false;
        if (t.records[i].start < cut) t.damaged.push_back({t.records[i].start, cut});
      }
    }
  }
  return t;
}

bool InsideDamage(const Trial& t, size_t start, size_t end) {
  return std::any_of(t.damaged.begin(), t.damaged.end(), [&](const Span& d) { return start >= d.start && end <= d.end; });
}

// A whole record whose last field is an embedded record, then damage: the record comes out whole, never
// the record inside it.
TEST(JournalDamage, AWholeRecordBeforeDamageIsNotTakenApart) {
  std::mt19937 random(3);
  QornLibClient c;
  c.StartRecord("DATI");
  c.AddLong(100, 1);
  const FileBytes lookalike = HeaderLookalike();
  c.AddString(300, lookalike.data(), static_cast<i32>(lookalike.size()));
  QornLibClient inner;
  inner.StartRecord("DATI");
  inner.AddLong(100, 2);
  c.EmbedRecord(&inner);
  const FileBytes whole = journal_test::TxBytes(c);
  const FileBytes after = RichRecord(3, &random);
  FileBytes file = whole;
  file.insert(file.end(), 40, 0xFF);
  file.insert(file.end(), after.begin(), after.end());
  TempFolder dir;
  const std::string path = dir.File("j.dat");
  WriteFileBytes(path, file);
  QornLibFileDATI j;
  ASSERT_EQ(j.OpenRead(path.c_str()), 1);
  const Delivered d = ReadAllRecords(&j, 0);
  ASSERT_EQ(d.records.size(), 2u);
  EXPECT_EQ(d.records[0], whole);
  EXPECT_EQ(d.records[1], after);
  EXPECT_EQ(d.starts[1], static_cast<i64>(whole.size() + 40));
}

TEST(JournalDamage, RecordsWithEmbeddedRecordsSurviveDamageAtRandomPlaces) {
  TempFolder dir;
  const std::string path = dir.File("damaged.dat");
  for (u32 seed = 1; seed <= 250; ++seed) {
    const Trial t = MakeTrial(seed);
    WriteFileBytes(path, t.bytes);
    QornLibFileDATI j;
    ASSERT_EQ(j.OpenRead(path.c_str()), 1);
    const Delivered d = ReadAllRecords(&j, 0);
    std::vector<bool> seen(t.written.size(), false);
    for (size_t k = 0; k < d.records.size(); ++k) {
      const size_t start = static_cast<size_t>(d.starts[k]);
      const size_t end = start + d.records[k].size();
      bool written = false;
      for (size_t i = 0; i < t.written.size(); ++i) {
        if (t.whole[i] && t.records[i].start == start && d.records[k] == t.written[i]) {
          seen[i] = written = true;
        }
      }
      ASSERT_TRUE(written || InsideDamage(t, start, end))
          << "seed " << seed << ": the record delivered at " << start << " (" << d.records[k].size()
          << " bytes) was never written there and is not inside the damage";
    }
    for (size_t i = 0; i < t.written.size(); ++i) {
      ASSERT_TRUE(!t.whole[i] || seen[i]) << "seed " << seed << ": record " << i << " at " << t.records[i].start
                                          << " was left whole but not delivered";
    }
  }
}

}  // namespace
}  // namespace lw::data
