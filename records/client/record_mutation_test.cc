// Seeded mutations of valid records (byte flips, truncations, extreme length words, inserted type
// bytes) walked by every reader. Under the sanitizer build any read outside the bytes fails the run;
// every build checks that each walk moves forward and ends.
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/values/field_value.h"
#include "records/testing/mutation_test_util.h"
#include "records/client/qorn_lib_client.h"
#include "records/testing/record_reader_walk.h"
#include "records/testing/record_test_util.h"

using namespace lw::foundation;
using namespace lw::records;

namespace {

std::vector<std::vector<u8>> Seeds() {
  std::vector<std::vector<u8>> seeds;
  QornLibClient c;
  c.StartRecord("DATS");
  c.AddLong(3, 1);
  c.AddLong(300, 2);
  c.AddString(5, reinterpret_cast<const u8*>("abc"), 3);
  std::vector<u8> text(140, 't');
  c.AddString(6, text.data(), 140);
  c.AddDouble(7, 2.5);
  c.AddInt64(8, 1, 2);
  c.AddDecimalText(9, "-12.5");
  c.AddDecimalText(10, "12345678901234567890.5");
  SystemTime st{.year = 2024, .month = 3, .day = 5};
  c.AddDateTime(11, &st);
  c.AddTime(12, &st);
  FieldValue v;
  v.SetDouble(1.5);
  c.AddTypedValue(&v);
  u8 id32[32] = {1, 2, 3};
  c.AddEightLongs(13, id32);
  c.AddField(14, '!', "\x45\x01\x05\x00\x00\x00", 6);
  c.OpenSubRecord("COLD");
  c.AddString(3, reinterpret_cast<const u8*>("name"), 4);
  c.CloseSubRecord();
  c.AddNull(15);
  seeds.push_back(rectest::TxBytes(c));
  seeds.push_back(rectest::Bytes("'DATS' 2A 00 00 00 2A 19 00 00 00 02 0C 'StartAddress' 01 30 C8 B0 B1 B2 B3 "
                                 "24 45 07 01 00 00 00 2D 72 05 02 00 00 00 'hi'"));
  seeds.push_back(rectest::Bytes("'DATS' 1C 00 00 00 EA 0C 00 00 00 00 46 28 02 00 00 00 00 00 00 04 40 "
                                 "F4 00 01 00 00 00"));
  return seeds;
}

TEST(RecordMutation, EveryReaderStaysInsideMutatedRecords) {
  std::mt19937 rng(20261214);
  const u8 kTypes[] = {'+', '!', '*', '$', '#', 'j', 0xEA, 's', 't', 'r', 0xF3, 0xF4, '-', 'E', 0xC5, 'y', '.'};
  const u32 kLengths[] = {0, 1, 3, 4, 7, 8, 0x7F, 0x80, 0xFF, 0x100, 0x7FFFFFFF, 0x80000000u, 0xFFFFFFFFu};
  int walks = 0;
  for (const std::vector<u8>& seed : Seeds()) {
    ASSERT_TRUE(rectest::WalkAllReaders(seed.data(), seed.size()));
    for (int iter = 0; iter < 2500; ++iter) {
      rectest::ExactBytes exact(rectest::MutateBytes(seed, kTypes, kLengths, rng));
      // As fields from the start, and as a record's fields behind its header.
      ASSERT_TRUE(rectest::WalkAllReaders(exact.data(), exact.size())) << "seed walk " << iter;
      if (exact.size() > 8) {
        ASSERT_TRUE(rectest::WalkAllReaders(exact.data() + 8, exact.size() - 8)) << iter;
      }
      ++walks;
    }
  }
  EXPECT_GT(walks, 0);
}

}  // namespace
