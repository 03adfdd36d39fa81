/*
 * Hands out C library blocks and can fail a planned run of requests, counted from the moment the
 * plan is set.
 */
#include "foundation/system/allocation.h"

#include <atomic>
#include <cstdlib>

namespace lw::foundation {
namespace {

// While no plan is set, the first load below is all an allocation costs.
std::atomic<bool> g_planned{false};
std::atomic<u64> g_counted{0};
std::atomic<u64> g_first_failing{0};
std::atomic<u64> g_failing{0};

}  // namespace

namespace testing {

void FailAllocations(u64 nth, u64 count) {
  // The plan is switched off while its numbers change, and the release store at the end publishes
  // them to the acquire load in AllocationFails.
  g_planned.store(false, std::memory_order_relaxed);
  g_counted.store(0, std::memory_order_relaxed);
  g_first_failing.store(nth, std::memory_order_relaxed);
  g_failing.store(count, std::memory_order_relaxed);
  g_planned.store(nth != 0, std::memory_order_release);
}

bool AllocationFails() {
  if (!g_planned.load(std::memory_order_acquire)) return false;
  const u64 k = g_counted.fetch_add(1, std::memory_order_relaxed) + 1;
  const u64 first = g_first_failing.load(std::memory_order_relaxed);
  // With nth 3 and count 2, requests 3 and 4 fail. The first comparison keeps the subtraction from
  // wrapping below zero.
  return k >= first && k - first < g_failing.load(std::memory_order_relaxed);
}

u64 AllocationsCounted() { return g_counted.load(std::memory_order_relaxed); }

}  // namespace testing

void* AllocateBlock(size_t n) {
  if (testing::AllocationFails()) return nullptr;
  // malloc(0) may return null, which callers would take for a failure.
  return std::malloc(n == 0 ? 1 : n);
}

void FreeBlock(void* block) { std::free(block); }

}  // namespace lw::foundation
