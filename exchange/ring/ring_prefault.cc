#include "exchange/ring/ring_prefault.h"

#include "exchange/ring/mapped_rings.h"
#include "platform/shared_memory.h"

namespace lw::exchange {
namespace {

constexpr u32 kStretch = internal::kRingPrefaultStretch;  // entered at a time
constexpr u32 kMargin = 64u << 10;  // touches this close to the end of what was entered call for more
constexpr u32 kPage = 4096;

std::atomic<u64> g_first_writes_paid{0};  // first writes paid, for the tests

void Enter(u8* data, u32 size, u32 from, u32 bytes) {
  const u32 off = from & (size - 1);
  const u32 first = bytes < size - off ? bytes : size - off;
  plat::PrefaultShared(data + off, first);
  if (bytes > first) plat::PrefaultShared(data, bytes - first);
}

void PayFirstWrite(u8* data, u32 size, u32 pos) {
  __atomic_fetch_add(reinterpret_cast<u32*>(data + (pos & (size - 1) & ~3u)), 0u, __ATOMIC_RELAXED);
  g_first_writes_paid.fetch_add(1, std::memory_order_relaxed);
}

// The record's start and one position per page on from it, then the last word of the page after it.
template <typename Pay>
void EachFirstWrite(u32 pos, u32 len, Pay pay) {
  for (u32 off = 0; off < len + kPage; off += kPage) pay(pos + off);
  pay(pos + len + kPage - 4);
}

}  // namespace

namespace internal {

RingPages::RingPages(u8* data, u32 size)
    : data_(data), size_(size), pages_(size / kPage), written_(new std::atomic<u64>[(size / kPage + 63) / 64]) {
  for (u32 i = 0; i < (pages_ + 63) / 64; ++i) written_[i].store(0, std::memory_order_relaxed);
}

void RingPages::SettleIfDone() {
  if (entered_.load(std::memory_order_acquire) && pages_written_.load(std::memory_order_acquire) >= pages_) {
    settled_.store(true, std::memory_order_release);
  }
}

void RingPages::EnterAhead(u32 pos, u32 len) {
  if (entered()) return;
  std::unique_lock<std::mutex> hold(enter_lock_, std::try_to_lock);
  if (!hold.owns_lock() || entered()) return;
  if (!started_) {
    next_ = pos & ~(kPage - 1);
    started_ = true;
  }
  // A position behind what was entered, or more than a ring ahead of it, starts the stretches afresh
  // there (a reader that restarted at the oldest record, a process that came late).
  const u32 end = pos + len;
  const i64 ahead = static_cast<i32>(next_ - pos);
  if (ahead < 0 || ahead > static_cast<i64>(size_)) next_ = pos & ~(kPage - 1);
  while (static_cast<i32>(next_ - end) < static_cast<i32>(kMargin) && covered_ < size_) {
    Enter(data_, size_, next_, kStretch);
    next_ += kStretch;
    covered_ += kStretch;
  }
  if (covered_ >= size_) {
    entered_.store(true, std::memory_order_release);
    SettleIfDone();
  }
}

void RingPages::PayFirstWrites(u32 pos, u32 len) {
  EachFirstWrite(pos, len, [&](u32 p) {
    const u32 page = (p & (size_ - 1)) / kPage;
    std::atomic<u64>& w = written_[page / 64];
    const u64 bit = u64{1} << (page % 64);
    if ((w.load(std::memory_order_relaxed) & bit) != 0) return;
    PayFirstWrite(data_, size_, p);
    if ((w.fetch_or(bit, std::memory_order_acq_rel) & bit) == 0) pages_written_.fetch_add(1, std::memory_order_acq_rel);
  });
  SettleIfDone();
}

void PayFirstWritesUntracked(u8* data, u32 size, u32 pos, u32 len) {
  EachFirstWrite(pos, len, [&](u32 p) { PayFirstWrite(data, size, p); });
}

}  // namespace internal

void PrefaultRingAhead(u8* data, u32 size, u32 pos, u32 len) {
  if (data == nullptr || size < kStretch) return;
  if (internal::RingPages* pages = internal::PagesOfRing(data, size)) pages->EnterAhead(pos, len);
}

void FirstWritesAhead(u8* data, u32 size, u32 pos, u32 len) {
  if (data == nullptr || size == 0) return;
  if (internal::RingPages* pages = internal::PagesOfRing(data, size)) {
    pages->PayFirstWrites(pos, len);
  } else {
    internal::PayFirstWritesUntracked(data, size, pos, len);
  }
}

}  // namespace lw::exchange

namespace lw::exchange::testing {

u64 RingFirstWritesPaid() { return g_first_writes_paid.load(std::memory_order_relaxed); }

}  // namespace lw::exchange::testing
