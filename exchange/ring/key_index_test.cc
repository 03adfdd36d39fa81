// The index of where each key's records lie, beside a ring: a reader is sent to its key's first record
// and never past one of its records, whatever other keys share its slot or how the ring laps.
#include "exchange/ring/key_index.h"

#include <vector>

#include <gtest/gtest.h>

#include "exchange/ring/ring_buffer.h"
#include "exchange/ring/ring_test_util.h"
#include "exchange/testing/exchange_test_access.h"

namespace lw::exchange {
namespace {

using testing::SharedRing;

// Another key of the same slot as `key`.
u32 SlotMate(u32 key) {
  for (u32 k = key + 1;; ++k) {
    if (k != 0 && testing::KeyIndexSlot(k) == testing::KeyIndexSlot(key)) return k;
  }
}

class KeyIndex : public ::testing::Test {
 protected:
  explicit KeyIndex(u32 size = 4096) : shared_(size), block_(KeyIndexBytes() / 8 + 1) {
    LayOutKeyIndex(Block(), KeyIndexBytes());
    EXPECT_TRUE(AttachKeyIndex(shared_.header(), size, Block(), KeyIndexBytes()));
  }
  ~KeyIndex() override { DetachKeyIndex(shared_.header()); }

  u8* Block() { return reinterpret_cast<u8*>(block_.data()); }
  u32 Append(u32 key, u32 n = 100) {
    std::vector<u8> body(n, 0x42);
    u32 pos = 0;
    EXPECT_EQ(ring_.Append(body.data(), n, key, &pos), 1);
    return pos;
  }
  // Where a reader of `key` at `cursor` may move, or `cursor` when it must walk.
  u32 Ahead(u32 key, u32 cursor) {
    u32 pos = 0;
    return KeyedRecordAhead(shared_.header(), key, cursor, ring_.WritePos(), &pos) ? pos : cursor;
  }

  SharedRing shared_;
  Ring ring_ = shared_.ring();
  std::vector<u64> block_;
};

TEST_F(KeyIndex, ReaderIsSentToItsKeysFirstRecordPastOthers) {
  const u32 cursor = ring_.WritePos();
  Append(7);
  Append(8);
  const u32 first = Append(9);
  Append(7);
  Append(9);  // a second record of the key: the first stays the one to go to
  EXPECT_EQ(Ahead(9, cursor), first);
  // Past it already, or a key with no record since: the reader walks.
  EXPECT_EQ(Ahead(9, first + 4), first + 4);
  EXPECT_EQ(Ahead(1234, cursor), cursor);
  u32 at = first;
  std::vector<u8> body;
  EXPECT_EQ(ring_.ReadNext(&at, &body, 9), kReadDelivered);
}

TEST_F(KeyIndex, SlotTakenFromALiveKeyNeverSendsAReaderPastItsRecords) {
  const u32 k1 = 5;
  const u32 k2 = SlotMate(k1);
  struct Case {
    const char* name;
    std::vector<u32> keys;  // appended in turn
    u32 reader;
    bool may_move;  // whether the reader at the start may be sent ahead
  };
  const Case cases[] = {
      // k1's first record, then k2 takes the slot, then k1 takes it back: k1's first lies behind.
      {"taken back", {k1, k2, k1}, k1, false},
      {"taken over", {k1, k2}, k2, false},
      {"taken over, then again", {k1, k2, k2}, k2, false},
      {"alone", {k2, k2}, k2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const u32 cursor = ring_.WritePos();
    u32 first_of_reader = 0;
    bool seen = false;
    for (u32 k : c.keys) {
      const u32 pos = Append(k);
      if (k == c.reader && !seen) first_of_reader = pos, seen = true;
    }
    const u32 to = Ahead(c.reader, cursor);
    if (c.may_move) {
      EXPECT_EQ(to, first_of_reader);
    } else {
      // Never past the reader's first record.
      EXPECT_TRUE(to == cursor || to == first_of_reader) << to;
    }
    // Every case leaves its records behind for the next: a lap of other keys lets them leave the ring.
    for (int i = 0; i < 60; ++i) Append(1000 + i % 3);
  }
}

TEST_F(KeyIndex, TakenSlotIsBelievedAgainOnceTheOldRecordsLeftTheRing) {
  const u32 k1 = 5;
  const u32 k2 = SlotMate(k1);
  Append(k1);
  Append(k2);  // taken from a live key: unsure
  for (int i = 0; i < 60; ++i) Append(1000 + i % 3);  // more than a lap of 4096 bytes
  const u32 cursor = ring_.WritePos();
  const u32 first = Append(k1);
  EXPECT_EQ(Ahead(k1, cursor), first);
}

TEST_F(KeyIndex, EntryOutsideTheLiveWindowOrBehindTheWritePositionIsNotBelieved) {
  const u32 cursor = ring_.WritePos();
  const u32 first = Append(9);
  // The ring lapped the record: the entry points outside the window.
  for (int i = 0; i < 60; ++i) Append(1000 + i % 3);
  EXPECT_EQ(Ahead(9, cursor), cursor);
  // A write position not past the entry (a reader that read it before the record was there).
  u32 pos = 0;
  EXPECT_FALSE(KeyedRecordAhead(shared_.header(), 9, cursor, first, &pos));
}

TEST(KeyIndexBlock, UnfollowedRingOrUnsoundBlockIsWalked) {
  SharedRing shared(4096);
  Ring ring = shared.ring();
  std::vector<u8> body(50, 1);
  const u32 cursor = ring.WritePos();
  ASSERT_EQ(ring.Append(body.data(), 50, 9, nullptr), 1);
  u32 pos = 0;
  EXPECT_FALSE(KeyedRecordAhead(shared.header(), 9, cursor, ring.WritePos(), &pos));
  std::vector<u64> block(KeyIndexBytes() / 8 + 1);
  EXPECT_FALSE(AttachKeyIndex(shared.header(), 4096, reinterpret_cast<u8*>(block.data()),
                                        KeyIndexBytes()));  // never laid out
}

}  // namespace
}  // namespace lw::exchange
