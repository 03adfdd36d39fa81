// The process-wide cache of "QFRG" answers: 1223 buckets of entries (global id, operator, left operand
// ignoring case, answer, hit count) under one lock. A miss in a bucket of more than 77 entries first
// evicts: entries hit more than the bucket's average + 1 stay (their counts reset to 1, their order
// reversed at the bucket's head), the rest go. Requests are sent outside the lock, so two threads may
// both ask and both insert: duplicate entries are harmless.
#pragma once

#include <forward_list>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace lw::data {

namespace internal {
struct FragmentCacheAccess;
}  // namespace internal

class FragmentCache {
 public:
  static constexpr u32 kBuckets = 1223;
  static constexpr size_t kEvictAbove = 77;

  static FragmentCache& Instance();

  // (word 4 + word 2) x length of left, plus the codes of left's leading letters and digits (A-Z as
  // a-z), 32-bit wrap, unsigned, modulo 1223.
  static u32 Bucket(const i32 id[8], std::string_view left);

  // On a hit: *result = the entry's answer, its hit count + 1, true. On a miss in a full bucket the
  // eviction runs; false.
  bool Lookup(u32 bucket, const i32 id[8], i32 op, std::string_view left, i32* result);
  void Insert(u32 bucket, const i32 id[8], i32 op, std::string_view left, i32 result);

 private:
  friend struct internal::FragmentCacheAccess;
  struct Entry {
    i32 id[8];
    i32 hits;
    i32 op;
    i32 result;
    std::string left;
  };
  struct Slot {
    std::forward_list<Entry> entries;
    size_t size = 0;
  };
  FragmentCache() : buckets_(kBuckets) {}
  static void Evict(Slot* slot);

  std::mutex lock_;
  std::vector<Slot> buckets_;
};

}  // namespace lw::data
