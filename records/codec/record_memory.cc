/*
 * Hands out blocks for the record buffers, with a switch that makes allocations fail, and supplies
 * the pause and jitter for retries. Its state is three process-wide atomics, two of which the
 * testing functions at the end set or read.
 */
#include "records/codec/record_memory.h"

#include "foundation/system/allocation.h"
#include "platform/clock.h"

#include <atomic>

namespace lw::records::wire {

using namespace ::lw::foundation;
namespace {

// Zero lets allocations through, a positive value fails that many and counts down, and a negative
// value fails them until it is set again.
std::atomic<i32> g_fail{0};
std::atomic<i32> g_count{0};
// Must not start at 0, which xorshift maps to itself.
std::atomic<u32> g_jitter{0x9E3779B9u};

}  // namespace

void* Alloc(size_t n) {
  i32 f = g_fail.load(std::memory_order_relaxed);
  if (f < 0) return nullptr;
  if (f > 0) {
    g_fail.store(f - 1, std::memory_order_relaxed);
    return nullptr;
  }
  void* p = AllocateBlock(n);
  // Free does not lower this, so it is a running total of successes, not of live blocks.
  if (p) g_count.fetch_add(1, std::memory_order_relaxed);
  return p;
}

void Free(void* p) { FreeBlock(p); }

void RetrySleep(u32 milliseconds) { plat::SleepMs(milliseconds); }

u32 RetryJitter() {
  // xorshift32: enough spread for back-off pauses.
  u32 x = g_jitter.load(std::memory_order_relaxed);
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  g_jitter.store(x, std::memory_order_relaxed);
  return x;
}

}  // namespace lw::records::wire

// Declared in records/testing/records_test_access.h; nothing of the product calls them.
namespace lw::records::testing {
void FailNextAllocations(i32 count) { wire::g_fail.store(count); }
i32 AllocationCount() { return wire::g_count.load(); }
void ResetAllocationCount() { wire::g_count.store(0); }
}  // namespace lw::records::testing
