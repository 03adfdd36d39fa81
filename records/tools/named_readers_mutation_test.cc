// Seeded mutations of records with named fields, templates, rule texts and key texts (byte flips,
// truncations, extreme length words, inserted type bytes), read by the record cursor, the holders, the
// rule lists and the key parser. Under the sanitizer build any read outside the bytes fails the run;
// every build checks that each walk ends.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "records/testing/mutation_test_util.h"
#include "records/testing/named_reader_walk.h"
#include "records/testing/record_test_util.h"

using namespace lw::foundation;
using namespace lw::records;

namespace {

std::vector<std::vector<u8>> Seeds() {
  std::vector<std::vector<u8>> seeds;
  QornLibClient c;
  c.StartRecord("DATS");
  c.AddNamedLong(3, "name", 1);
  std::string longName(300, 'n');
  c.AddNamedCString(4, longName.c_str(), "2026-01-02");
  FieldValue v;
  v.SetString("marked");
  c.AddNamedValueWithMark(5, "Mark", &v);
  c.AddNamedLongWithCode(6, "Code", 6);
  c.AddDecimalText(7, "-1.5");
  QornLibClient t;
  t.StartRecord("TMPF");
  t.AddCString(100, "Name");
  t.AddLong(101, 42);
  c.EmbedRecordBytes(t.GetTxBuffer(), t.GetTxLength());
  c.AddCString(152, "1,5");
  c.AddCString(152, "10,20");
  c.AddCString(153, "0123456789");
  c.AddLong(150, 2);
  c.AddLong(3, 9);
  seeds.push_back(rectest::TxBytes(c));
  const char* key = "b5a3c91f21b000001$42|7f00aa10*142|3c2d1e0fGGGGGHHFNHFBGKCB2e000005*1-5|";
  seeds.emplace_back(key, key + std::strlen(key));
  return seeds;
}

TEST(NamedReadersMutation, EveryReaderStaysInsideMutatedRecords) {
  std::mt19937 rng(20261214);
  const u8 kBytes[] = {'*', '+', '$', '-', 's', 't', 'E', 0xC5, 1, 2, 0x82, 3, 4, 'b', '|', '$', 'P'};
  const u32 kLengths[] = {0, 1, 3, 4, 5, 8, 0x7F, 0x80, 0xFF, 0x100, 0x7FFFFFFF, 0x80000000u, 0xFFFFFFFFu};
  for (const std::vector<u8>& seed : Seeds()) {
    ASSERT_TRUE(rectest::WalkNamedReaders(seed.data(), seed.size()));
    for (int iter = 0; iter < 1500; ++iter) {
      rectest::ExactBytes exact(rectest::MutateBytes(seed, kBytes, kLengths, rng));
      ASSERT_TRUE(rectest::WalkNamedReaders(exact.data(), exact.size())) << "walk " << iter;
    }
  }
}

}  // namespace
