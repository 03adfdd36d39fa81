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
// Pages whose first write an entry keeps track of: the first 64 MiB of a ring (the mall's largest is
// 32 MiB); pages past them are paid on every append.
constexpr u32 kTrackedPages = 16384;
constexpr u32 kBitWords = kTrackedPages / 64;

// An entry is believed only while no shared view has been unmapped since it was laid out (plat::
// SharedViewsUnmapped): a ring unmapped and another mapped at its address is a new ring to the table,
// laid out afresh, never heir to the other's bits.
struct Entry {
  std::atomic<u8*> data{nullptr};
  std::atomic<u64> unmapped{0};  // the count of unmapped views the entry was laid out under
  std::atomic<bool> done{false};
  std::atomic<u32> size{0};
  std::atomic<u32> pages_written{0};  // bits set in `written`
  u32 next = 0;     // the ring position up to which pages were entered
  u64 covered = 0;  // bytes entered so far (the whole area once it reaches size)
  // One bit per page of the data area that this process has written through its view.
  std::atomic<u64> written[kBitWords] = {};
};

Entry g_rings[kRings];
std::mutex g_lock;
std::atomic<u64> g_first_writes_paid{0};  // pages of followed rings paid, for the tests

void Enter(u8* data, u32 size, u32 from, u32 bytes) {
  const u32 off = from & (size - 1);
  const u32 first = bytes < size - off ? bytes : size - off;
  plat::PrefaultShared(data + off, first);
  if (bytes > first) plat::PrefaultShared(data, bytes - first);
}

bool Current(const Entry& e, u64 unmapped) { return e.unmapped.load(std::memory_order_relaxed) == unmapped; }

bool Follows(const Entry& e, u8* data, u32 size, u64 unmapped) {
  return e.data.load(std::memory_order_acquire) == data && e.size.load(std::memory_order_relaxed) == size &&
         Current(e, unmapped);
}

// The rings a thread met lately whose work here is over for this process: every page entered (done),
// and for `settled` also every page's first write paid. A thread mostly appends to one ring and reads
// another, and for them each call costs a look at this list instead of a walk over the table. Believed
// only under the count of unmapped views it was filled under, as the entries are.
struct Known {
  u8* data = nullptr;
  u32 size = 0;
  bool settled = false;
};
constexpr int kKnown = 4;
struct KnownRings {
  u64 unmapped = 0;
  u32 next = 0;  // the slot the next ring takes
  Known rings[kKnown];
};
thread_local KnownRings t_known;

const Known* LookUpKnown(u8* data, u32 size) {
  KnownRings& k = t_known;
  if (k.unmapped != plat::SharedViewsUnmapped()) return nullptr;
  for (const Known& r : k.rings) {
    if (r.data == data && r.size == size) return &r;
  }
  return nullptr;
}

void NoteKnown(u8* data, u32 size, bool settled, u64 unmapped) {
  KnownRings& k = t_known;
  if (k.unmapped != unmapped) k = KnownRings{unmapped, 0, {}};
  for (Known& r : k.rings) {
    if (r.data == data && r.size == size) {
      r.settled = r.settled || settled;
      return;
    }
  }
  k.rings[k.next] = Known{data, size, settled};
  k.next = (k.next + 1) % kKnown;
}

// Every tracked page of the entry's ring has had its first write paid (a ring with pages past the
// tracked ones never has: those are paid on every append).
bool AllWritten(const Entry& e, u32 size) {
  return size / kPage <= kTrackedPages && e.pages_written.load(std::memory_order_relaxed) >= size / kPage;
}

// The entry a thread found last: a thread mostly appends to and reads one ring, and looking at that entry
// first spares every call a walk over the table.
thread_local Entry* t_last = nullptr;

// The entry that follows this ring, or null when there is none yet (or only one from before a view was
// unmapped). Runs without the table's lock: see PrefaultRingAhead for what an appender may meet. A ring
// has one entry at most (laying out an entry takes the ring's own first), so the thread's last is the
// entry the walk would find.
Entry* Find(u8* data, u32 size) {
  const u64 unmapped = plat::SharedViewsUnmapped();
  if (Entry* last = t_last; last != nullptr && Follows(*last, data, size, unmapped)) return last;
  for (Entry& e : g_rings) {
    if (Follows(e, data, size, unmapped)) {
      t_last = &e;
      return &e;
    }
  }
  return nullptr;
}

void PayFirstWrite(u8* data, u32 size, u32 pos) {
  __atomic_fetch_add(reinterpret_cast<u32*>(data + (pos & (size - 1) & ~3u)), 0u, __ATOMIC_RELAXED);
}

}  // namespace

void PrefaultRingAhead(u8* data, u32 size, u32 pos, u32 len) {
  if (data == nullptr || size < kStretch) return;
  if (LookUpKnown(data, size) != nullptr) return;
  if (Entry* e = Find(data, size); e != nullptr && e->done.load(std::memory_order_acquire)) {
    NoteKnown(data, size, AllWritten(*e, size), e->unmapped.load(std::memory_order_relaxed));
    return;
  }
  // Never waits: a thread already entering pages does the work, and a crash report that reads a ring
  // while this thread was interrupted in here must not hang on it.
  std::unique_lock<std::mutex> hold(g_lock, std::try_to_lock);
  if (!hold.owns_lock()) return;
  // This ring's entry, else a free one: never used, or laid out before a view was unmapped (its ring may
  // be gone, and a live one is laid out again on its next append).
  const u64 unmapped = plat::SharedViewsUnmapped();
  Entry* entry = nullptr;
  for (Entry& e : g_rings) {
    u8* d = e.data.load(std::memory_order_relaxed);
    if (d == data) {
      entry = &e;
      break;
    }
    if ((d == nullptr || !Current(e, unmapped)) && entry == nullptr) entry = &e;
  }
  if (entry == nullptr) return;  // more rings than the table holds: their pages fault in as usual
  if (entry->data.load(std::memory_order_relaxed) != data || entry->size.load(std::memory_order_relaxed) != size ||
      !Current(*entry, unmapped)) {
    // Unpublished while it is laid out again. An appender of another ring that found this entry just
    // before (Find takes no lock) may still read or set a bit of it: a bit it sets leaves one page's first
    // write to be paid inside the ring lock, a bit it reads costs one add too many; neither changes a byte.
    entry->data.store(nullptr, std::memory_order_release);
    entry->size.store(size, std::memory_order_relaxed);
    entry->unmapped.store(unmapped, std::memory_order_relaxed);
    entry->next = pos & ~(kPage - 1);
    entry->covered = 0;
    for (std::atomic<u64>& w : entry->written) w.store(0, std::memory_order_relaxed);
    entry->pages_written.store(0, std::memory_order_relaxed);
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

void FirstWritesAhead(u8* data, u32 size, u32 pos, u32 len) {
  if (data == nullptr || size == 0) return;
  Entry* e = size >= kStretch ? Find(data, size) : nullptr;
  bool paid_now = false;
  auto pay = [&](u32 p) {
    const u32 page = (p & (size - 1)) / kPage;
    if (e == nullptr || page >= kTrackedPages) {
      PayFirstWrite(data, size, p);
      return;
    }
    std::atomic<u64>& w = e->written[page / 64];
    const u64 bit = u64{1} << (page % 64);
    if ((w.load(std::memory_order_relaxed) & bit) != 0) return;
    PayFirstWrite(data, size, p);
    if ((w.fetch_or(bit, std::memory_order_relaxed) & bit) == 0) e->pages_written.fetch_add(1, std::memory_order_relaxed);
    g_first_writes_paid.fetch_add(1, std::memory_order_relaxed);
    paid_now = true;
  };
  // The record's start and one position per page on from it, then the last word of the page after it.
  for (u32 off = 0; off < len + kPage; off += kPage) pay(pos + off);
  pay(pos + len + kPage - 4);
  // Once every page is paid and entered, the ring's appends in this thread skip both (RingPagesSettled).
  if (e != nullptr && !paid_now && e->done.load(std::memory_order_acquire) && AllWritten(*e, size)) {
    NoteKnown(data, size, true, e->unmapped.load(std::memory_order_relaxed));
  }
}

namespace internal {

bool RingPagesSettled(u8* data, u32 size) {
  if (data == nullptr || size < kStretch) return false;
  const Known* k = LookUpKnown(data, size);
  return k != nullptr && k->settled;
}

}  // namespace internal
}  // namespace lw::exchange

namespace lw::exchange::testing {

u64 RingFirstWritesPaid() { return g_first_writes_paid.load(std::memory_order_relaxed); }

}  // namespace lw::exchange::testing
