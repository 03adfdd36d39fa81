/*
 * Exercises two maps with 32-bit keys, one holding integers and one holding pointers. Keys are
 * chosen to fall into the same bucket, so that chained blocks, replacement, removal and iteration
 * are tested beyond the first block. An object that counts its living instances shows when the
 * pointer map deletes its values.
 */
#include "foundation/collections/rlong_map.h"

#include <gtest/gtest.h>

#include <climits>
#include <set>

#include "foundation/collections/rlong_ptr_map.h"

using namespace lw::foundation;

namespace {

TEST(RLongMapTest, HashStaysInRange) {
  struct Case {
    i32 key;
    // For example 1048577 is 2^20 + 1, so low byte 1 plus shifted part 1 gives 2; for -1 the sum
    // 255 + 255 = 510 keeps only its low byte, 254.
    i32 bucket;
  } cases[] = {{1048577, 2}, {2, 2}, {-1, 254}, {INT_MIN, 0}, {INT_MAX, 254}, {0x0FF000FF, 254}};
  for (const Case& c : cases) EXPECT_EQ(RLongMap::HashKey(c.key), c.bucket) << c.key;
}

TEST(RLongMapTest, SetLookupReplaceAcrossBlocks) {
  RLongMap m;
  // 1200 keys that share one bucket fill three chained blocks.
  for (i32 i = 0; i < 1200; ++i) m.SetAt(i << 8, i);
  // None of these 100 keys equals one of the 1200 above, hence 1300 entries.
  for (i32 i = -50; i < 50; ++i) m.SetAt(i * 7919 + 3, -i);
  EXPECT_EQ(m.GetCount(), 1300);
  i32 v = -1;
  EXPECT_EQ(m.Lookup(1199 << 8, &v), 1);
  EXPECT_EQ(v, 1199);
  EXPECT_EQ(m.Lookup(-49 * 7919 + 3, &v), 1);
  EXPECT_EQ(v, 49);
  // An existing key is replaced in place, so the count must not move.
  m.SetAt(5 << 8, 77);
  EXPECT_EQ(m.GetCount(), 1300);
  EXPECT_EQ(m.Lookup(5 << 8, &v), 1);
  EXPECT_EQ(v, 77);
  EXPECT_EQ(m.Lookup(12345678, &v), 0);
  EXPECT_EQ(v, 0);
  m.RemoveAll();
  EXPECT_EQ(m.GetCount(), 0);
  EXPECT_EQ(m.Lookup(5 << 8, &v), 0);
}

// Counts constructions and destructions, to see which values a map releases.
struct Counted {
  static int alive;
  int id;
  explicit Counted(int i) : id(i) { ++alive; }
  ~Counted() { --alive; }
};
int Counted::alive = 0;

TEST(RLongPtrMapTest, HashFoldsHighSums) {
  using Map = RLongPtrMap<Counted>;
  // 255 + 1 = 256, shifted twice, gives 64, the bucket that 0x40 reaches without a shift.
  EXPECT_EQ(Map::HashKey(0x01FF), 64);
  EXPECT_EQ(Map::HashKey(0x40), 64);
  EXPECT_EQ(Map::HashKey(-1), 127);  // 255 + 255 = 510, shifted twice
  for (i32 k : {INT_MIN, -7, 0, 0x7FFFFFFF}) {
    EXPECT_GE(Map::HashKey(k), 0);
    EXPECT_LT(Map::HashKey(k), 256);
  }
}

TEST(RLongPtrMapTest, SetLookupRemove) {
  RLongPtrMap<Counted> m;
  // These are destroyed before the map, which is fine only because a map does not own its values
  // unless told to.
  Counted a(1), b(2), c(3);
  m.SetAt(10, &a);
  m.SetAt(10 + 0x10000, &b);  // same bucket
  m.SetAt(10 + 0x20000, &c);
  EXPECT_EQ(m.Lookup(10 + 0x10000), &b);
  m.RemoveKey(10);
  EXPECT_EQ(m.Lookup(10), nullptr);
  EXPECT_EQ(m.Lookup(10 + 0x20000), &c);  // moved down, still found
  Counted* out = &a;
  EXPECT_EQ(m.TryLookup(10, &out), 0);
  EXPECT_EQ(out, &a);  // untouched when absent
  EXPECT_EQ(m.TryLookup(10 + 0x10000, &out), 1);
  EXPECT_EQ(out, &b);
}

TEST(RLongPtrMapTest, IterationVisitsEveryEntryOnce) {
  RLongPtrMap<Counted> m;
  std::set<i32> want;
  // 1100 keys in bucket 0 (three blocks) and a scattering elsewhere, negative keys included.
  for (i32 i = 0; i < 1100; ++i) {
    m.SetAt(i << 16, nullptr);
    want.insert(i << 16);
  }
  for (i32 k : {1, 300, -1, -70000, 0x1234}) {
    m.SetAt(k, nullptr);
    want.insert(k);
  }
  m.RemoveKey(1);
  want.erase(1);
  RLongPtrMap<Counted>::Block* block;
  i32 index;
  // A multiset keeps repeats, so an entry visited twice would make the comparison fail.
  std::multiset<i32> seen;
  ASSERT_EQ(m.GetFirst(&block, &index, 0), 1);
  i32 more;
  do {
    i32 key = 0;
    Counted* v = nullptr;
    // GetNext hands out the entry under the cursor and then answers whether another follows, so
    // the key counts even when the answer is 0. The loop therefore needs a successful GetFirst
    // before it.
    more = m.GetNext(&block, &index, &key, &v);
    seen.insert(key);
  } while (more);
  EXPECT_EQ(seen, std::multiset<i32>(want.begin(), want.end()));

  RLongPtrMap<Counted> empty;
  EXPECT_EQ(empty.GetFirst(&block, &index, 0), 0);
  EXPECT_EQ(block, nullptr);
}

TEST(RLongPtrMapTest, OwnershipReleasesValues) {
  Counted::alive = 0;
  {
    RLongPtrMap<Counted> borrowed;
    Counted kept(1);
    borrowed.SetAt(1, &kept);
    borrowed.RemoveAll();
    EXPECT_EQ(Counted::alive, 1);
  }
  EXPECT_EQ(Counted::alive, 0);
  {
    RLongPtrMap<Counted> owner;
    owner.SetOwnsValues();
    for (i32 i = 0; i < 600; ++i) owner.SetAt(i << 16, new Counted(i));  // overflow blocks too
    // A null value adds no instance, so 600 stay alive, and releasing it must do no harm.
    owner.SetAt(5, nullptr);
    EXPECT_EQ(Counted::alive, 600);
    owner.RemoveAll();
    EXPECT_EQ(Counted::alive, 0);
    EXPECT_EQ(owner.Lookup(0), nullptr);
    // Left in the map on purpose: the destructor has to release it for the final count to be 0.
    owner.SetAt(7, new Counted(7));
  }
  EXPECT_EQ(Counted::alive, 0);
}

}  // namespace
