/*
 * Remembers answers to fragment requests, so that a repeated question need not be sent again. A
 * caller gets a number from Bucket, tries Lookup and, after a miss, hands the answer it fetched to
 * Insert with the same number, since an entry is searched for in that one bucket only. The bucket
 * just narrows the search: Lookup still compares id, operator and operand in full. Eviction hangs
 * on a miss, so Insert may push a bucket over the limit until the next miss there.
 */
#include "data/steps/fragment_cache.h"

#include <cstring>

#include "foundation/encoding/ascii.h"

namespace lw::data {

namespace {

bool SameLeft(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (foundation::ToLowerAscii(a[i]) != foundation::ToLowerAscii(b[i])) return false;
  }
  return true;
}

bool IsAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

FragmentCache& FragmentCache::Instance() {
  // Made once, on first use, by whichever thread gets there first; lives for the process.
  static FragmentCache* cache = new FragmentCache();
  return *cache;
}

u32 FragmentCache::Bucket(const i32 id[8], std::string_view left) {
  // With word 2 = 9, word 4 = 0 and "ABC": 9 x 3 = 27, plus 97 + 98 + 99, is bucket 321, and "abc"
  // gives the same. Case must be ignored here as in SameLeft, or equal operands would land in
  // different buckets.
  u32 h = (static_cast<u32>(id[4]) + static_cast<u32>(id[2])) * static_cast<u32>(left.size());
  for (char c : left) {
    if (!IsAlnum(c)) break;
    h += static_cast<u8>(foundation::ToLowerAscii(c));
  }
  return h % kBuckets;
}

void FragmentCache::Evict(Slot* slot) {
  i64 sum = 0;
  for (const Entry& e : slot->entries) sum += e.hits;
  // The size must not be 0; Lookup calls this only above kEvictAbove.
  const i64 average = sum / static_cast<i64>(slot->size);
  std::forward_list<Entry> kept;
  size_t size = 0;
  for (Entry& e : slot->entries) {
    // With 77 entries hit once and one hit 79 times, the sum is 156, the average 2, and only the
    // last stays. With equal counts none stays.
    if (e.hits > average + 1) {
      e.hits = 1;
      kept.push_front(std::move(e));
      ++size;
    }
  }
  slot->entries = std::move(kept);
  slot->size = size;
}

bool FragmentCache::Lookup(u32 bucket, const i32 id[8], i32 op, std::string_view left, i32* result) {
  std::lock_guard<std::mutex> guard(lock_);
  Slot& slot = buckets_[bucket % kBuckets];
  for (Entry& e : slot.entries) {
    if (e.op == op && std::memcmp(e.id, id, sizeof e.id) == 0 && SameLeft(e.left, left)) {
      *result = e.result;
      // Stops at the top, as signed overflow is undefined.
      if (e.hits < INT32_MAX) ++e.hits;
      return true;
    }
  }
  if (slot.size > kEvictAbove) Evict(&slot);
  return false;
}

void FragmentCache::Insert(u32 bucket, const i32 id[8], i32 op, std::string_view left, i32 result) {
  Entry e;
  std::memcpy(e.id, id, sizeof e.id);
  e.hits = 1;
  e.op = op;
  e.result = result;
  e.left.assign(left);
  std::lock_guard<std::mutex> guard(lock_);
  Slot& slot = buckets_[bucket % kBuckets];
  // At the head, so the newest of several duplicates answers first.
  slot.entries.push_front(std::move(e));
  ++slot.size;
}


// What the tests and benchmarks reach (data/testing/data_test_access.h).
struct internal::FragmentCacheAccess {
  static std::vector<i32> HitCounts(FragmentCache* cache, u32 bucket) {
    std::lock_guard<std::mutex> guard(cache->lock_);
    std::vector<i32> counts;
    for (const FragmentCache::Entry& e : cache->buckets_[bucket % FragmentCache::kBuckets].entries) {
      counts.push_back(e.hits);
    }
    return counts;
  }
  static void Clear(FragmentCache* cache) {
    std::lock_guard<std::mutex> guard(cache->lock_);
    for (FragmentCache::Slot& slot : cache->buckets_) {
      slot.entries.clear();
      slot.size = 0;
    }
  }
};

}  // namespace lw::data

// Declared in data/testing/data_test_access.h; nothing of the product calls them.
namespace lw::data::testing {

std::vector<i32> FragmentCacheHitCounts(u32 bucket) {
  return internal::FragmentCacheAccess::HitCounts(&FragmentCache::Instance(), bucket);
}

void ClearFragmentCache() { internal::FragmentCacheAccess::Clear(&FragmentCache::Instance()); }

}  // namespace lw::data::testing
