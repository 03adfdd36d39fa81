#include "foundation/collections/rstring_map.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

using namespace lw::foundation;

namespace {

TEST(RStringMapTest, HashKey) {
  EXPECT_EQ(RStringMap::HashKey(""), 197);
  // One byte: h = (0x811C9DC5 ^ 'a') * 0x1999E1, then the XOR of its four bytes.
  u32 h = (0x811C9DC5u ^ 'a') * 0x1999E1u;
  EXPECT_EQ(RStringMap::HashKey("a"), static_cast<i32>((h ^ (h >> 8) ^ (h >> 16) ^ (h >> 24)) & 0xFF));
  EXPECT_LT(RStringMap::HashKey("\xff\xfe\x80"), 256);
}

TEST(RStringMapTest, KeysMatchExactly) {
  RStringMap m;
  std::string k43(43, 'k'), k44(44, 'k');
  m.SetAt(k44.c_str(), 1, 0);
  EXPECT_EQ(m.GetCount(), 0);
  m.SetAt(k43.c_str(), 2, 0);
  EXPECT_EQ(m.Lookup(k43.c_str(), nullptr), 2u);
  EXPECT_EQ(m.Lookup(k44.c_str(), nullptr), 0u);

  m.SetAt("abc", 3, 0);
  EXPECT_EQ(m.Lookup("ab", nullptr), 0u);
  EXPECT_EQ(m.Lookup("abcd", nullptr), 0u);
  EXPECT_EQ(m.Lookup("abc", nullptr), 3u);
  m.SetAt("", 9, 0);
  EXPECT_EQ(m.Lookup("", nullptr), 0u);
  EXPECT_EQ(m.GetCount(), 2);
}

TEST(RStringMapTest, FlagBytesAccumulate) {
  RStringMap m;
  m.SetAt("key", 1, 0x01);
  m.SetAt("key", 2, 0x04);
  u8* flag = nullptr;
  EXPECT_EQ(m.Lookup("key", &flag), 2u);
  ASSERT_NE(flag, nullptr);
  EXPECT_EQ(*flag, 0x05);
  *flag = 0x80;  // callers mark entries through the pointer
  m.Lookup("key", &flag);
  EXPECT_EQ(*flag, 0x80);
  EXPECT_EQ(m.Lookup("nope", &flag), 0u);
  EXPECT_EQ(flag, nullptr);
}

// A removed entry reads as an empty key during iteration; it must never be found or revived by a lookup.
TEST(RStringMapTest, RemovedEntriesStayRemoved) {
  RStringMap m;
  m.SetAt("gone", 11, 1);
  m.RemoveKey("gone");
  EXPECT_EQ(m.Lookup("gone", nullptr), 0u);
  EXPECT_EQ(m.Lookup("", nullptr), 0u);
  EXPECT_EQ(m.GetCount(), 0);

  RStringMap::Block* block;
  i32 index;
  ASSERT_EQ(m.GetFirst(&block, &index, 0), 1);
  char key[RStringMap::kKeySize];
  uintptr_t value;
  EXPECT_EQ(m.GetNext(&block, &index, key, &value), 0);
  EXPECT_STREQ(key, "");
  EXPECT_EQ(value, 11u);

  m.SetAt("gone", 12, 2);  // re-added: a new entry with its own flag byte
  u8* flag;
  EXPECT_EQ(m.Lookup("gone", &flag), 12u);
  EXPECT_EQ(*flag, 2);
  EXPECT_EQ(m.GetCount(), 1);
}

TEST(RStringMapTest, IterationOverFullBlocks) {
  RStringMap m;
  std::map<std::string, uintptr_t> want;
  // Enough keys that several buckets chain past their 500-entry first block.
  for (int i = 0; i < 200000; ++i) {
    std::string k = "key" + std::to_string(i);
    m.SetAt(k.c_str(), static_cast<uintptr_t>(i) + 1, 0);
    want[k] = static_cast<uintptr_t>(i) + 1;
  }
  EXPECT_EQ(m.GetCount(), 200000);
  RStringMap::Block* block;
  i32 index;
  std::map<std::string, uintptr_t> seen;
  ASSERT_EQ(m.GetFirst(&block, &index, 0), 1);
  i32 more;
  do {
    char key[RStringMap::kKeySize];
    uintptr_t value;
    more = m.GetNext(&block, &index, key, &value);
    EXPECT_TRUE(seen.emplace(key, value).second) << "visited twice: " << key;
  } while (more);
  EXPECT_EQ(seen, want);
  EXPECT_EQ(m.Lookup("key199999", nullptr), 200000u);
  m.RemoveAll();
  EXPECT_EQ(m.GetCount(), 0);
  EXPECT_EQ(m.Lookup("key5", nullptr), 0u);
}

int g_released = 0;
void CountRelease(uintptr_t) { ++g_released; }

TEST(RStringMapTest, OwnedValuesReleasedOnce) {
  g_released = 0;
  {
    RStringMap m;
    m.SetOwnsValues(CountRelease);
    m.SetAt("a", 100, 0);
    m.SetAt("a", 100, 0);  // the same value again: kept
    EXPECT_EQ(g_released, 0);
    m.SetAt("a", 200, 0);  // replaced: the old one goes, once
    EXPECT_EQ(g_released, 1);
    m.SetAt("b", 300, 0);
    m.SetAt("c", 0, 0);
  }
  EXPECT_EQ(g_released, 3);  // 200 and 300 at destruction; 0 is no value
}

}  // namespace
