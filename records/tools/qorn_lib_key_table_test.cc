/*
 * Checks where keys land as blocks fill and chain, and how a zero tail widens a match.
 */
#include "records/tools/qorn_lib_key_table.h"

#include <cstring>

#include <gtest/gtest.h>

using namespace lw::foundation;
using namespace lw::records;

namespace {

// Puts n in the first four bytes and last in the final four; a nonzero last makes the lookup
// compare all 32 bytes.
void Key(u8 out[32], u32 n, u32 last) {
  std::memset(out, 0, 32);
  std::memcpy(out, &n, 4);
  std::memcpy(out + 28, &last, 4);
}

TEST(KeyTableTest, BlocksFillAndChain) {
  QornLibKeyTable table;
  u8 k[32];
  QornLibKeyTable* block = nullptr;
  i32 index = -1;
  // 41 keys fill two blocks of 20 and open a third, so keys 20 and 40 each take index 0 of a new
  // block.
  for (u32 i = 0; i < 41; ++i) {
    Key(k, i, 1);
    ASSERT_EQ(table.FindOrAdd(k, &block, &index, 1), 2);
    if (i == 20) {
      EXPECT_EQ(block, table.next);
      EXPECT_EQ(index, 0);
    }
    if (i == 40) {
      ASSERT_NE(table.next, nullptr);
      EXPECT_EQ(block, table.next->next);
      EXPECT_EQ(index, 0);
    }
    EXPECT_EQ(block->valueA[index] | block->valueB[index] | block->valueC[index], 0u);
  }
  Key(k, 25, 1);
  EXPECT_EQ(table.FindOrAdd(k, &block, &index, 0), 1);
  EXPECT_EQ(block, table.next);
  // Key 25 is entry 25 - 20 = 5 of the second block.
  EXPECT_EQ(index, 5);
  Key(k, 99, 1);
  EXPECT_EQ(table.FindOrAdd(k, &block, &index, 0), 0);
}

TEST(KeyTableTest, KeyWithZeroTailMatchesOnItsFirst28Bytes) {
  QornLibKeyTable table;
  u8 k[32];
  QornLibKeyTable* block = nullptr;
  i32 index = -1;
  Key(k, 7, 0xABCD);
  ASSERT_EQ(table.FindOrAdd(k, &block, &index, 1), 2);
  Key(k, 7, 0);
  // Although adding is allowed, the match on 28 bytes returns the stored entry and adds nothing.
  EXPECT_EQ(table.FindOrAdd(k, &block, &index, 1), 1);
  EXPECT_EQ(index, 0);
  Key(k, 7, 0x1234);  // a full key must match all 32 bytes
  EXPECT_EQ(table.FindOrAdd(k, &block, &index, 1), 2);
  EXPECT_EQ(index, 1);
}

}  // namespace
