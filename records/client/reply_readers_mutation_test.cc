// Seeded mutations of "ARAY" replies, rows of compact values and records with embedded records, walked
// by every reader of replies. Under the sanitizer build any read outside the bytes fails the run; every
// build checks that each walk moves forward and ends.
#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "records/testing/mutation_test_util.h"
#include "records/client/qorn_lib_client.h"
#include "records/testing/record_test_util.h"
#include "records/testing/reply_reader_walk.h"

using namespace lw::foundation;
using namespace lw::records;

namespace {

std::vector<std::vector<u8>> ReplySeeds() {
  std::vector<std::vector<u8>> seeds;
  seeds.push_back(rectest::Bytes(
      "'ARAY' 5A 00 00 00 2B 'COLD' 0F 00 00 00 74 03 04 'Name' 2B 'COLD' 0E 00 00 00 74 03 03 'Qty' "
      "45 02 03 00 00 00 45 03 63 00 00 00 73 07 0A 00 00 00 22 03 'abc' 04 07 00 00 00 "
      "73 07 04 00 00 00 21 16 21 3B 73 07 07 00 00 00 22 01 'x' 'QEOF'"));
  // A row of every compact code.
  seeds.push_back(rectest::Bytes("00 FD 01 FF 02 34 12 04 FE FF FF FF 10 00 00 00 00 00 00 F8 3F "
                                 "11 98 C5 FF FF FF FF FF FF 12 00 00 00 00 00 F8 E5 40 13 14 15 16 A5 16 21 3B "
                                 "16 C1 32 16 21 43 65 87 20 03 00 00 00 'abc' 21 22 03 'abc' FF"));
  QornLibClient c;
  c.StartRecord("DATS");
  c.AddLong(1, 5);
  c.AddLong(2, 6);
  c.AddCString(7, "text");
  c.AddDecimalText(3, "-12.5");
  c.OpenSubRecord("COLD");
  c.AddLong(3, 7);
  c.OpenSubRecord("DEEP");
  c.AddCString(3, "deep");
  c.CloseSubRecord();
  QornLibClient inner;
  inner.StartRecord("XXXX");
  inner.AddLong(2, 9);
  c.EmbedRecordWithId(1, &inner);
  c.AddCString(70, "Qty");
  c.AddLong(71, 12);
  c.AddLong(51, 4);
  seeds.push_back(rectest::TxBytes(c));
  return seeds;
}

TEST(ReplyReadersMutation, EveryReaderStaysInsideMutatedReplies) {
  std::mt19937 rng(20261215);
  const u8 kBytes[] = {0, 1, 2, 4, 16, 17, 18, 19, 22, 32, 33, 34, 253, 255, '+', '!', 's', 't', 'E', '*', 'Q'};
  const u32 kLengths[] = {0, 1, 4, 7, 8, 9, 0xFF, 0x100, 0x7FFFFFFF, 0x80000000u, 0xFFFFFFFFu, 1000000};
  for (const std::vector<u8>& seed : ReplySeeds()) {
    ASSERT_TRUE(rectest::WalkReplyReaders(seed.data(), seed.size()));
    for (int iter = 0; iter < 2000; ++iter) {
      rectest::ExactBytes exact(rectest::MutateBytes(seed, kBytes, kLengths, rng));
      ASSERT_TRUE(rectest::WalkReplyReaders(exact.data(), exact.size())) << "iteration " << iter;
    }
  }
}

}  // namespace
