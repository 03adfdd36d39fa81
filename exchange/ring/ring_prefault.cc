#include "exchange/ring/ring_prefault.h"

#include <atomic>
#include <mutex>

#include "platform/shared_memory.h"

namespace lw::exchange {
namespace {

constexpr u32 kStretch = 256u << 10;  // entered at a time
constexpr u32 kMargin = 64u << 10;    // touches this close to the end of what was entered call for more
constexpr u32 kPage = 4096;
constexpr int kRings = 32;

struct Entry {
  std::atomic<u8*> data{nullptr};
  std::atomic<bool> done{false};
  u32 size = 0;
  u32 next = 0;     // the ring position up to which pages were entered
  u64 covered = 0;  // bytes entered so far (the whole area once it reaches size)
};

Entry g_rings[kRings];
std::mutex g_lock;

void Enter(u8* data, u32 size, u32 from, u32 bytes) {
  const u32 off = from & (size - 1);
  const u32 first = bytes < size - off ? bytes : size - off;
  plat::PrefaultShared(data + off, first);
  if (bytes > first) plat::PrefaultShared(data, bytes - first);
}

}  // namespace

void PrefaultRingAhead(u8* data, u32 size, u32 pos, u32 len) {
  if (data == nullptr || size < kStretch) return;
  for (Entry& e : g_rings) {
    if (e.data.load(std::memory_order_acquire) == data && e.done.load(std::memory_order_acquire) && e.size == size) {
      return;
    }
  }
  // Never waits: a thread already entering pages does the work, and a crash report that reads a ring
  // while this thread was interrupted in here must not hang on it.
  std::unique_lock<std::mutex> hold(g_lock, std::try_to_lock);
  if (!hold.owns_lock()) return;
  Entry* entry = nullptr;
  for (Entry& e : g_rings) {
    u8* d = e.data.load(std::memory_order_relaxed);
    if (d == data) {
      entry = &e;
      break;
    }
    if (d == nullptr && entry == nullptr) entry = &e;
  }
  if (entry == nullptr) return;  // more rings than the table holds: their pages fault in as usual
  if (entry->data.load(std::memory_order_relaxed) != data || entry->size != size) {
    entry->size = size;
    entry->next = pos & ~(kPage - 1);
    entry->covered = 0;
    entry->done.store(false, std::memory_order_release);
    entry->data.store(data, std::memory_order_release);
  }
  if (entry->done.load(std::memory_order_relaxed)) return;
  // A position behind what was entered, or more than a ring ahead of it, starts the stretches afresh
  // there (a reader that restarted at the oldest record, a process that came late).
  const u32 end = pos + len;
  const i64 ahead = static_cast<i32>(entry->next - pos);
  if (ahead < 0 || ahead > static_cast<i64>(size)) entry->next = pos & ~(kPage - 1);
  while (static_cast<i32>(entry->next - end) < static_cast<i32>(kMargin) && entry->covered < size) {
    Enter(data, size, entry->next, kStretch);
    entry->next += kStretch;
    entry->covered += kStretch;
  }
  if (entry->covered >= size) entry->done.store(true, std::memory_order_release);
}

}  // namespace lw::exchange
