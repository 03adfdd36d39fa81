/*
 * Checks the two comparison helpers on edge values, the exact bytes of a fetch request, and how a
 * journal uses a fetcher when its file is missing. The request tests put a lambda in place of the
 * sink, which either keeps the bytes, counts the calls or writes the missing file. Since the sink
 * runs inside FetchFile, its effects can be checked as soon as the call returns.
 */
#include "data/fetch/qorn_lib_distributed.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "data/journal/journal_test_support.h"
#include "data/journal/qorn_lib_file_dati.h"
#include "data/testing/data_test_wiring.h"
#include "foundation/encoding/little_endian.h"

namespace lw::data {
namespace {

TEST(IsDecimalPrefix, Table) {
  struct Case {
    i32 a, b, expected;
  };
  // The largest i32, 2147483647, shrinks to 2 after nine divisions, so 2 is a prefix of it; 1 is
  // not, as the next division gives 0. A negative b is refused before the loop, and 0 is a prefix
  // of 7 because 7 / 10 is 0.
  for (const Case& c : std::vector<Case>{{5, 0, 0},     {0, 0, 1},      {12, 120, 1},  {120, 12, 0},
                                         {12, 12345, 1}, {13, 12345, 0}, {12, 129, 1},  {0, 7, 1},
                                         {-3, 5, 0},     {-3, -3, 1},    {7, -70, 0},   {1, 0x7FFFFFFF, 0},
                                         {2, 0x7FFFFFFF, 1}}) {
    EXPECT_EQ(IsDecimalPrefix(c.a, c.b), c.expected) << c.a << " " << c.b;
  }
}

TEST(EqualsNoCase, AsciiOnlyAndBoundedByN) {
  EXPECT_EQ(EqualsNoCase("Lane1", "LANE10", 5), 1);
  // The sixth byte sets the NUL of the first text against '0', so a shorter text is not equal to a
  // longer one once n reaches past its end.
  EXPECT_EQ(EqualsNoCase("Lane1", "LANE10", 6), 0);
  EXPECT_EQ(EqualsNoCase("abc", "abc", 10), 1);  // both end together
  EXPECT_EQ(EqualsNoCase("\xC4\xB1", "\xC4\xB0", 2), 0);  // bytes above 0x7F compare exactly
  EXPECT_EQ(EqualsNoCase("x", "y", 0), 1);
}

TEST(QornLibDistributed, PresetsAndDefaults) {
  QornLibDistributed d;
  EXPECT_EQ(d.Mode, 1);
  EXPECT_EQ(d.TimeoutMs, 180000);
  d.SetSitePreset(5);
  EXPECT_EQ(d.HasSite, 0);
  // The OR of the four words is zero only if each of them is still zero.
  EXPECT_EQ(d.SiteId[0] | d.SiteId[1] | d.SiteId[2] | d.SiteId[3], 0u);
  d.SetSitePreset(128);
  EXPECT_EQ(d.HasSite, 1);
  EXPECT_EQ(std::vector<u32>(d.SiteId, d.SiteId + 4), (std::vector<u32>{2, 1, 128, 1}));
  EXPECT_EQ(d.SetUserValue(42), 42);
}

TEST(QornLibDistributed, FetchFileFormsTheRequestBytes) {
  QornLibDistributed d;
  d.SetSitePreset(128);
  d.SetFileName("Orders.dat");
  std::vector<std::vector<u8>> sent;
  // The bytes are copied because the record lives in a client local to FetchFile and is gone after
  // the call.
  d.SetRequestSink([&](const u8* record, i32 length) { sent.emplace_back(record, record + length); });
  d.FetchFile();
  d.FetchFile();
  ASSERT_EQ(sent.size(), 2u);
  const std::vector<u8>& r = sent[0];
  // "DATQ", length; 't' 100 (32 base-32 characters); 'Q' 101 (16 bytes); 't' 102 "Orders.dat".
  ASSERT_EQ(r.size(), 8u + 35u + 18u + 13u);
  EXPECT_EQ(std::memcmp(r.data(), "DATQ", 4), 0);
  // The length word counts the whole record, its own 8-byte head included: 8 + 35 + 18 + 13 = 74.
  EXPECT_EQ(foundation::LoadU32(r.data() + 4), r.size());
  EXPECT_EQ(r[8], 't');
  EXPECT_EQ(r[9], 100);
  EXPECT_EQ(r[10], 32);
  for (int i = 0; i < 32; ++i) EXPECT_NE(std::strchr("ABCDEFGHIJKLMNOPQRSTUVWXYZ379845", r[11 + i]), nullptr);
  // Offset 43 is the 8-byte head plus the 35-byte identifier field. The bytes before it change
  // with each request; those after it are fixed by the preset and the name, so they can be
  // compared whole.
  const std::vector<u8> tail(r.begin() + 43, r.end());
  const std::vector<u8> expected = {'Q', 101, 2, 0, 0, 0, 1, 0, 0, 0, 128, 0, 0, 0, 1, 0, 0, 0,
                                    't', 102, 10, 'O', 'r', 'd', 'e', 'r', 's', '.', 'd', 'a', 't'};
  EXPECT_EQ(tail, expected);
  // A new identifier for each request.
  EXPECT_NE(std::vector<u8>(sent[1].begin() + 11, sent[1].begin() + 43),
            std::vector<u8>(r.begin() + 11, r.begin() + 43));
}

TEST(QornLibDistributed, AJournalAsksItsFetcherOnceForAMissingFile) {
  journal_test::TempFolder dir;
  const std::string path = dir.File("missing.dat");
  QornLibDistributed fetcher;
  int fetches = 0;
  fetcher.SetRequestSink([&](const u8*, i32) { ++fetches; });
  QornLibFileDATI j;
  j.Fetcher = &fetcher;

  // No site: the fetcher is not asked.
  EXPECT_EQ(j.OpenRead(path.c_str()), 0);
  EXPECT_EQ(fetches, 0);

  // With a site: one request, then one more open, which fails as nothing arrived.
  fetcher.MarkSiteSet(0);
  EXPECT_EQ(j.OpenRead(path.c_str()), 0);
  // One request for the two open attempts: the second failure does not ask again.
  EXPECT_EQ(fetches, 1);

  // A sink that delivers the file: the second open finds it.
  fetcher.SetRequestSink([&](const u8*, i32) {
    ++fetches;
    // The file is written before FetchFile returns, so it is in place when the journal tries its
    // second open.
    journal_test::WriteFileBytes(path, journal_test::MakeRecord(1, 40));
  });
  fetches = 0;
  ASSERT_EQ(j.OpenRead(path.c_str()), 1);
  EXPECT_EQ(fetches, 1);
  EXPECT_EQ(j.FileSize, 40);
  EXPECT_EQ(j.OpenRead(path.c_str()), 1);  // present now: no request
  EXPECT_EQ(fetches, 1);
}

}  // namespace
}  // namespace lw::data
