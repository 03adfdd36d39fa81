#include "exchange/ring/ring_buffer.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <optional>

#include "exchange/diagnostics/crash_text.h"
#include "exchange/ring/mapped_rings.h"
#include "exchange/ring/mapped_rings_internal.h"
#include "exchange/ring/ring_prefault.h"
#include "foundation/system/lock_schedule.h"
#include "foundation/system/rslock_tid.h"
#include "platform/futex.h"
#include "platform/process_alive.h"
#include "platform/thread_id.h"

#if defined(__SANITIZE_THREAD__)
#define LW_RING_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define LW_RING_THREAD_SANITIZER 1
#endif
#endif

namespace lw::exchange {
namespace {

std::atomic<RingAppendHook> g_append_hook{nullptr};

u32 Load(const u32* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
void Store(u32* p, u32 v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }
// The thread sanitizer does not model a fence on its own, and GCC warns so in that tree. These order
// the ring's lock-free copies against the checks around them; scripts/tsan.supp says what the
// sanitizer makes of those copies.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wtsan"
#endif
// A writer orders its stores (position, then bytes, then the finished length word) and a reader its
// loads (bytes, then the checks), so a release fence on the one side and an acquire fence on the other
// are all the ring needs; neither depends on a store being seen before a later load.
void ReleaseFence() { __atomic_thread_fence(__ATOMIC_RELEASE); }
void AcquireFence() { __atomic_thread_fence(__ATOMIC_ACQUIRE); }
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic pop
#endif

// The real clock, never a test's: a waiter must see its poll time run out.
u64 RealMonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<u64>(now.tv_sec) * 1000000000ull + static_cast<u64>(now.tv_nsec);
}

// A record's write time: the machine's monotonic milliseconds, truncated to 32 bits, the value
// plat::TickCountMs gives with the real clock. Read straight, never through a test's clock: other
// processes read the word, and to them only the machine's clock means anything. The sum in 32 bits also
// spares the 64-bit nanoseconds and their division.
u32 MachineTickMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<u32>(now.tv_sec) * 1000u + static_cast<u32>(now.tv_nsec) / 1000000u;
}

void SleepUs(u32 us) {
  timespec ts{0, static_cast<long>(us) * 1000};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

bool IsPowerOfTwo(u32 v) { return v != 0 && (v & (v - 1)) == 0; }

constexpr u32 kMinRingSize = 64;
// A holder keeps the ring lock for one append or tag swap, a microsecond or two; several members may
// queue for it, and a holder that keeps it much longer has lost its processor. A waiter watches the owner
// word (pause hints between looks) for the poll time, which rides out a short queue of ordinary holds,
// then sleeps on the header's wake word until a release wakes it: spinning longer only takes processors
// from holders that lost theirs. Each sleep is bounded by a slice that grows from 200 microseconds to
// 2 ms, after which the waiter looks whether the owner died, so a dead owner (or a member whose release
// wakes nobody) costs a few milliseconds at most. It never yields: on a loaded machine a yield puts the
// waiter behind every task runnable on its processor, long after the holder let go.
constexpr u32 kSpinBatch = 100;
constexpr u64 kPollNs = 5000;
constexpr u32 kFirstSliceUs = 200;
constexpr u32 kLastSliceUs = 2000;
// BoundedLock's sleeps between its attempts.
constexpr u32 kFirstSleepUs = 20;
constexpr u32 kLastSleepUs = 2000;
// An append fetches at most this much of its record for writing before it takes the lock.
constexpr u32 kPrefetchBytes = 2048;
constexpr u32 kCollectCap = 1400000;
constexpr u32 kDumpCap = 400000;

// A view's fixed facts, copied into locals by the busy operations: every look at a shared word is an
// atomic load, after which the compiler would otherwise read the view's own members again.
struct RingSpan {
  RingHeader* header;
  u8* data;
  u32 size;

  u32* Word(u32 pos) const { return reinterpret_cast<u32*>(data + (pos & (size - 1) & ~3u)); }
  // 0 when the shared word holds no usable header size.
  u32 HeaderSize() const { return UsableHeaderSize(Load(&header->record_header_size)); }
  static u32 UsableHeaderSize(u32 hs) { return (hs >= 4 && hs <= kRecordHeaderBytes && hs % 4 == 0) ? hs : 0; }
  bool InWindow(u32 pos, u32 write_pos) const {
    const u32 back = write_pos - pos;
    return back != 0 && back <= size && pos % 4 == 0;
  }
};

// The length words of one record as Ring::Inspect reads them.
struct RecordWords {
  u32 total = 0;
  u32 pad = 0;
  u32 body_len = 0;
  u32 length_word = 0;
};

// Ring::Inspect on a span: false when the record's length words at pos make no sense against write_pos.
[[gnu::always_inline]] inline bool InspectRecord(const RingSpan& s, u32 pos, u32 write_pos, u32 hs, RecordWords* out) {
  if (hs == 0 || hs % 4 != 0) return false;
  const u32 lw = Load(s.Word(pos));
  const u32 total = lw & kTotalMask;
  const u32 pad = (lw >> kPadShift) & kPadMask;
  if (total <= hs + 4 || total >= (s.size / 4) * 3 || total % 4 != 0) return false;
  // With hs and total multiples of 4, total > hs + 4 leaves room for the pad bytes too.
  if (write_pos - pos < total) return false;  // the record would run past WritePos
  if ((lw & kBeingWrittenBit) == 0 && Load(s.Word(pos + total - 4)) != total) return false;
  out->total = total;
  out->pad = pad;
  out->body_len = total - pad - hs - 4;
  out->length_word = lw;
  return true;
}

// Ring::CopyOut on a span, inlined into the reads of a whole record. A buffer no smaller than the body
// (a request's reply buffer keeps its size from one request to the next) is cut to the body's size, a
// store of its end, and the bytes copied straight in. A larger body is assigned from the ring's bytes
// rather than sized and then copied over: a vector grows only by zeroing what it gains, one more pass
// over a large reply.
[[gnu::always_inline]] inline void CopyBodyOut(const RingSpan& s, u32 pos, u32 len, std::vector<u8>* out) {
  const u32 off = pos & (s.size - 1);
  const u8* const from = s.data + off;
  const u32 to_end = s.size - off;
  if (len - 1 < out->size()) [[likely]] {  // 0 < len <= size: the buffer has storage for all of it
    out->erase(out->begin() + len, out->end());
    u8* const to = out->data();
    if (len <= to_end) [[likely]] {
      std::memcpy(to, from, len);
    } else {
      std::memcpy(to, from, to_end);
      std::memcpy(to + to_end, s.data, len - to_end);
    }
    return;
  }
  if (len <= to_end) [[likely]] {
    out->assign(from, from + len);
    return;
  }
  out->assign(from, from + to_end);
  out->insert(out->end(), s.data, s.data + (len - to_end));
}

// Ring::TagMayMatch on a span.
[[gnu::always_inline]] inline bool TagMayBe(const RingSpan& s, u32 pos, u32 hs, std::initializer_list<u32> expected) {
  if (hs == 0) return false;
  const u32 tag = Load(s.Word(pos + hs));
  for (u32 e : expected) {
    if (tag == e) return true;
  }
  return false;
}

// The ring whose pages this thread last found all done, one for appends (every page entered and its
// first write paid) and one for reads (every page entered): a ring's state only ever moves towards done,
// so the answer holds for as long as no owner of mapped rings comes or goes, and a ring operation then
// asks for the ring's pages only until they are done.
struct RingPagesDone {
  u64 changed = 0;
  const u8* data = nullptr;
  u32 size = 0;
  bool Holds(const RingSpan& s) const {
    return data == s.data && size == s.size && changed == internal::MappedRingsChanged();
  }
};
[[gnu::tls_model("initial-exec")]] thread_local RingPagesDone t_settled_ring;
[[gnu::tls_model("initial-exec")]] thread_local RingPagesDone t_entered_ring;

// Out of line: an append to a ring whose pages are not yet all settled, the first laps after mapping.
// The ring's facts go as scalars to this and the other out-of-line helpers: a view whose address escapes
// would no longer be held in registers by its callers.
[[gnu::noinline]] void SettlePagesAhead(u8* data, u32 size, u32 expected_wp, u32 total) {
  const RingSpan s{nullptr, data, size};
  const u64 changed = internal::MappedRingsChanged();
  internal::RingPages* const pages = internal::PagesOfRing(s.data, s.size);
  if (pages != nullptr && pages->settled()) {
    t_settled_ring = RingPagesDone{changed, s.data, s.size};
    return;
  }
  if (pages != nullptr) pages->EnterAhead(expected_wp, total);
  // The first writes through this process's view of the record's pages (see ring_prefault.h), outside
  // the lock. The thread sanitizer would take them for a race with a holder's copy in another thread of
  // this process, so its tree goes without.
#if !defined(LW_RING_THREAD_SANITIZER)
  if (pages != nullptr) {
    pages->PayFirstWrites(expected_wp, total);
  } else {
    internal::PayFirstWritesUntracked(s.data, s.size, expected_wp, total);
  }
#endif
}

// SettlePagesAhead for the record an append of `pieces` would write at WritePos now, as the append
// itself sizes it; nothing for an append it would refuse. Called first thing, while an append has
// nothing of its own to keep across the call.
[[gnu::noinline]] void SettlePagesBeforeAppend(RingHeader* header, u8* data, u32 size,
                                               std::initializer_list<Ring::Piece> pieces) {
  const RingSpan s{header, data, size};
  u64 sum = 0;
  for (const Ring::Piece& p : pieces) sum += p.n;
  // The first append sets the header size; until then it is the one that append will set.
  const u32 hs = Load(&header->record_header_size) == 0 ? kRecordHeaderBytes : s.HeaderSize();
  if (sum == 0 || sum >= size || hs == 0) return;
  const u32 total = (hs + static_cast<u32>(sum) + 4 + 3) & ~3u;
  if (total >= (size / 4) * 3) return;
  SettlePagesAhead(data, size, Load(&header->write_pos), total);
}

// Out of line: a read of a ring whose pages are not yet all entered.
[[gnu::noinline]] void EnterPagesAhead(u8* data, u32 size, u32 pos, u32 len) {
  const RingSpan s{nullptr, data, size};
  const u64 changed = internal::MappedRingsChanged();
  internal::RingPages* const pages = internal::PagesOfRing(s.data, s.size);
  // A ring no owner keeps is never entered ahead: as done as one whose pages are all entered.
  if (pages == nullptr || pages->entered()) {
    t_entered_ring = RingPagesDone{changed, s.data, s.size};
    return;
  }
  pages->EnterAhead(pos, len);
}

// The full fence after taking the ring lock's word and before freeing it, as RSLockTidWord's kLanguage
// fence.
void LockFence() {
#if defined(__x86_64__)
  __asm__ __volatile__("lock orl $0, (%%rsp)" ::: "memory", "cc");
#else
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
#endif
}

// Out of line: a waiter marked itself, which the common release does not find.
[[gnu::noinline]] void WakeLockSleeper(RingHeader* header) {
  __atomic_fetch_add(&header->lock_wake, 1u, __ATOMIC_SEQ_CST);
  plat::FutexWake(&header->lock_wake, 1);
}

// After the ring lock's owner word is freed: wakes a waiter that marked itself (see Ring::Lock::Wait).
[[gnu::always_inline]] inline void WakeLockWaiter(RingHeader* header) {
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  u32* waiting = &header->lock_waiting;
  if (__atomic_load_n(waiting, __ATOMIC_SEQ_CST) == 0 || __atomic_exchange_n(waiting, 0u, __ATOMIC_SEQ_CST) == 0) {
    return;
  }
  WakeLockSleeper(header);
}

// The header words after the length word of a record at pos whose header wraps or is not of the usual
// size, in order.
[[gnu::noinline]] void StoreHeaderWords(u8* data, u32 size, u32 pos, u32 hs, const u32 (&words)[8]) {
  const RingSpan s{nullptr, data, size};
  const bool straight = (pos & (s.size - 1)) + hs <= s.size;
  for (u32 i = 0; i < hs / 4 - 1; ++i) Store(straight ? s.Word(pos) + 1 + i : s.Word(pos + 4 + 4 * i), words[i]);
}

// A record's body that wraps past the end of the data area, copied piece by piece from ring position at.
[[gnu::noinline]] void CopyPiecesWrapping(u8* data, u32 size, u32 at, std::initializer_list<Ring::Piece> pieces) {
  const RingSpan s{nullptr, data, size};
  const u32 mask = s.size - 1;
  for (const Ring::Piece& p : pieces) {
    if (p.n == 0) continue;
    const u32 off = at & mask;
    const u32 first = p.n < s.size - off ? p.n : s.size - off;
    std::memcpy(s.data + off, p.data, first);
    if (p.n > first) std::memcpy(s.data, p.data + first, p.n - first);
    at += p.n;
  }
}

// The ids a hold of the ring lock writes (the owner word, a record's writer, a claimer), the platform's
// ids as each thread last read them: an append or a tag swap then reads both inline, without the two
// calls and what its caller keeps across them. The copies hold while the process is the one that read
// them: a forked child moves the generation on, and each of its threads reads its ids afresh.
struct CallerIds {
  u32 tid;
  u32 pid;
};

std::atomic<u32> g_ids_generation{1};  // never 0, the generation of a thread that never read them

struct IdsSeen {
  u32 generation = 0;
  CallerIds ids{0, 0};
};
[[gnu::tls_model("initial-exec")]] thread_local IdsSeen t_ids;

void MoveIdsGenerationOn() {
  if (g_ids_generation.fetch_add(1, std::memory_order_relaxed) + 1 == 0) {
    g_ids_generation.fetch_add(1, std::memory_order_relaxed);
  }
}
struct IdsForkHandler {
  IdsForkHandler() { pthread_atfork(nullptr, nullptr, &MoveIdsGenerationOn); }
};
const IdsForkHandler g_ids_fork_handler;

[[gnu::noinline]] CallerIds ReadCallerIds() {
  const u32 generation = g_ids_generation.load(std::memory_order_relaxed);
  t_ids = IdsSeen{generation, CallerIds{plat::CurrentThreadId(), plat::CurrentProcessId()}};
  return t_ids.ids;
}

[[gnu::always_inline]] inline CallerIds CallerIdsNow() {
  const IdsSeen& seen = t_ids;
  if (seen.generation == g_ids_generation.load(std::memory_order_relaxed)) [[likely]] return seen.ids;
  return ReadCallerIds();
}

// How a take of the ring lock found its owner word.
enum class RingLockTake { kTaken, kHeldHere, kHeldElsewhere };

// The one take of the ring lock's owner word that every way of holding it begins with: a free word is
// taken as RSLockTidWord::Attempt takes it (the thread half by compare-and-swap, then the process half
// and the full fence); a word this thread holds is passed. Anything else is left to the general lock,
// which waits. Inlined with the ids as values, so that no lock object's address escapes and the callers
// keep the ring's facts in registers across the fences.
[[gnu::always_inline]] inline RingLockTake TakeRingLock(RingHeader* h, CallerIds ids) {
  u32* const owner = &h->lock_word[0];
  u32 found = Load(owner);
  if (found == 0 && __atomic_compare_exchange_n(owner, &found, ids.tid, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
      [[likely]] {
    Store(&h->lock_word[1], ids.pid);
    LockFence();
    AcquireFence();
    return RingLockTake::kTaken;
  }
  if (found == ids.tid) {
    AcquireFence();
    return RingLockTake::kHeldHere;
  }
  return RingLockTake::kHeldElsewhere;
}

// Whether a holder that took the lock afresh finds an append unfinished: every append finishes under
// the lock, so its writer died (see Ring::Lock).
[[gnu::always_inline]] inline bool WriterDiedMidAppend(const RingHeader* h) {
  return Load(&h->complete_pos) != Load(&h->write_pos);
}

// Frees a word TakeRingLock took, as RSLockTidWord::Unlock frees it: the process half first, then the
// thread half back to free; then wakes a waiter that marked itself.
[[gnu::always_inline]] inline void FreeRingLock(RingHeader* h, u32 tid) {
  LockFence();
  __atomic_store_n(&h->lock_word[1], 0u, __ATOMIC_RELAXED);
  u32 expected = tid;
  __atomic_compare_exchange_n(&h->lock_word[0], &expected, 0u, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED);
  WakeLockWaiter(h);
}

// Out of line: a writer died mid-append, seen by whoever takes the lock next.
[[gnu::noinline]] void MendUnderLock(Ring* ring) { ring->RepairComplete(); }

}  // namespace

// The ring lock on the header's owner word. Every waiter tests the owner between its sleeps and frees
// the word of a dead owner (by compare-and-swap against the value it saw, so a lock a live process took
// meanwhile stays), so a killed holder never stops the ring.
//
// Whoever takes the lock afresh also mends what a killed writer left: every append finishes under the
// lock and brings CompletePos up to WritePos, so a lag seen under the lock means a writer died mid-append
// (however its lock was freed, and by whom). Mending here, on every path that takes the lock, means no
// reader waits at a record whose writer is dead once any member has held the lock after the death.
//
// The full fences after taking the word and before freeing it are the language's: every append takes the
// lock, and mfence, which waits for the record's lines the appender fetched before the lock, cost more
// than all the rest of an append's hold.
class Ring::Lock {
 public:
  class Quick;
  static constexpr foundation::RSLockTidWord::Fence kFence = foundation::RSLockTidWord::Fence::kLanguage;

  explicit Lock(Ring* ring) : header_(ring->header_), lock_(ring->header_->lock_word, 0, kFence) {
    // The common case, a free word taken at once, goes past the general lock object (which then holds
    // nothing). The object takes over for a word found taken.
    const RingLockTake take = TakeRingLock(header_, CallerIdsNow());
    if (take == RingLockTake::kHeldHere) {
      reentered_ = true;
      return;
    }
    if (take == RingLockTake::kHeldElsewhere) {
      if (lock_.TryLock(1) == 0) Wait(ring);
      AcquireFence();
    }
    if (WriterDiedMidAppend(header_)) {
      ring->RepairComplete();
      repaired_ = true;
    }
  }
  ~Lock() {
    ReleaseFence();
    if (reentered_ || !held_) return;
    if (lock_.IsHeld() != 0) {
      lock_.Unlock();
      WakeLockWaiter(header_);
    } else {
      FreeRingLock(header_, CallerIdsNow().tid);  // taken at once, past the object
    }
  }
  bool took_from_dead() const { return took_from_dead_; }

  // The waiting constructor's wait, until the lock is had.
  //
  // The sleep needs no change of the owner word, which members of older builds free with a plain
  // compare-and-swap: a waiter reads the wake word, sets the waiting mark and then tries the lock; the
  // holder frees the owner word and then looks at the mark. Whichever comes second sees the other's
  // store, so either the try finds the lock free or the release finds the mark, bumps the wake word (a
  // sleep on the value read before then cannot begin) and wakes one sleeper. The release clears the
  // mark; a waiter sets it again before every try, so the holder after a woken waiter wakes the next.
  void Wait(Ring* ring) {
    const u32* owner = ring->header_->lock_word;
    const u64 poll_until = RealMonotonicNs() + kPollNs;
    for (;;) {
      // Only a free word is worth the compare-and-swap, which would take the line from the holder.
      for (u32 i = 0; i < kSpinBatch && Load(owner) != 0; ++i) foundation::LockPauseHint();
      if (lock_.TryLock(1) != 0) return;
      if (RealMonotonicNs() >= poll_until) break;
    }
    u32* wake = &ring->header_->lock_wake;
    u32* waiting = &ring->header_->lock_waiting;
    u32 slice_us = kFirstSliceUs;
    u64 check_at = RealMonotonicNs() + slice_us * 1000ull;
    for (;;) {
      const u32 seen = __atomic_load_n(wake, __ATOMIC_SEQ_CST);
      __atomic_store_n(waiting, 1u, __ATOMIC_SEQ_CST);
      __atomic_thread_fence(__ATOMIC_SEQ_CST);
      if (lock_.TryLock(1) != 0) return;
      // The slice is kept however often the sleep ends early, so wakes that never free the lock (or a
      // wake word that keeps moving) cannot put off the look at the owner.
      const u64 now = RealMonotonicNs();
      if (now < check_at) {
        (void)plat::FutexWaitRealUs(wake, seen, static_cast<u32>((check_at - now) / 1000) + 1);
        continue;
      }
      // A whole slice without the lock: the owner may have died holding it. A dead owner's lock is
      // taken at once after it is freed: until then the ring looks free while the dead owner's
      // half-written record is not yet mended.
      slice_us = std::min(slice_us * 2, kLastSliceUs);
      check_at = now + slice_us * 1000ull;
      if (lock_.ReleaseIfOwnerDead() == 2) {
        took_from_dead_ = true;
        if (lock_.TryLock(kSpinBatch) != 0) return;
      }
    }
  }
  bool repaired() const { return repaired_; }

  // Tries for at most `bound_ms`; held() says whether the lock was had. A lock had this way mends a dead
  // writer's record as the waiting constructor does.
  Lock(Ring* ring, u32 bound_ms) : header_(ring->header_), lock_(ring->header_->lock_word, 0, kFence), held_(false) {
    const bool reentered = foundation::RSLockTidWord::OwnerThread(ring->header_->lock_word) == plat::CurrentThreadId();
    reentered_ = reentered;
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    u32 sleep_us = kFirstSleepUs;
    while (lock_.TryLock(kSpinBatch) == 0) {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      const i64 waited_ms = (static_cast<i64>(now.tv_sec) - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
      if (waited_ms >= static_cast<i64>(bound_ms)) return;
      if (lock_.ReleaseIfOwnerDead() == 2) took_from_dead_ = true;
      SleepUs(sleep_us);
      sleep_us = std::min(sleep_us * 2, kLastSleepUs);
    }
    held_ = true;
    AcquireFence();
    if (!reentered && Load(&ring->header_->complete_pos) != Load(&ring->header_->write_pos)) {
      ring->RepairComplete();
      repaired_ = true;
    }
  }
  bool held() const { return held_; }

 private:
  RingHeader* header_;
  // The general lock object, for a wait, a bounded try or a word found taken; it holds nothing when
  // the waiting constructor took the word at once.
  foundation::RSLockTidWord lock_;
  bool reentered_ = false;
  bool took_from_dead_ = false;
  bool repaired_ = false;
  bool held_ = true;
};

// The ring lock for one operation's hold (an append, a tag swap, a read under the lock). A free word is
// taken and a word this thread holds passed as the general lock does, with the same steps on the owner
// word, the same fences and the same mending, but without building the general lock object, which only
// a word found taken needs: it is then built in place and does the waiting.
class Ring::Lock::Quick {
 public:
  // The fast paths are inlined into each operation: a lock taken at once is most of what a tag swap does.
  [[gnu::always_inline]] explicit Quick(Ring* ring) : header_(ring->header_), tid_(CallerIdsNow().tid) {
    const RingLockTake take = TakeRingLock(header_, CallerIdsNow());
    if (take == RingLockTake::kTaken) [[likely]] {
      taken_ = true;
      if (WriterDiedMidAppend(header_)) [[unlikely]] Mend(ring);
    } else if (take == RingLockTake::kHeldElsewhere) {
      TakeGeneral(ring);
    }
  }
  [[gnu::always_inline]] ~Quick() {
    if (general_.has_value()) [[unlikely]] return;  // the general lock releases itself
    ReleaseFence();
    if (taken_) FreeRingLock(header_, tid_);
  }
  Quick(const Quick&) = delete;
  Quick& operator=(const Quick&) = delete;

  bool repaired() const { return repaired_ || (general_.has_value() && general_->repaired()); }

 private:
  // Out of line: rare, and large enough to crowd the operations it would be inlined into.
  [[gnu::noinline]] void Mend(Ring* ring) {
    ring->RepairComplete();
    repaired_ = true;
  }
  [[gnu::noinline]] void TakeGeneral(Ring* ring) { general_.emplace(ring); }

  RingHeader* header_;
  u32 tid_;
  bool taken_ = false;
  bool repaired_ = false;
  std::optional<Lock> general_;
};

namespace {

// The ring lock's ways of a hold that are too rare to be inlined: a word this thread holds already, or
// one another holds (waited for by the general lock, which mends as the quick take does).
template <auto kBody, class... Args>
[[gnu::noinline]] auto UnderGeneralRingLock(Ring* ring, Args... args) {
  Ring::Lock lock(ring);
  return kBody(args...);
}

// Runs kBody(args...) holding the ring lock, for the busiest operations (an append, a tag swap). A free
// word taken at once is held in locals, by the take and free every hold shares: a lock object, or a body
// whose captures live in memory, has its address escape to the rare ways, which kept the compiler from
// holding the ring's facts in registers across the fences.
template <auto kBody, class... Args>
[[gnu::always_inline]] inline auto UnderRingLock(Ring* ring, RingHeader* h, CallerIds ids, Args... args) {
  if (TakeRingLock(h, ids) != RingLockTake::kTaken) [[unlikely]] return UnderGeneralRingLock<kBody>(ring, args...);
  if (WriterDiedMidAppend(h)) [[unlikely]] MendUnderLock(ring);
  const auto result = kBody(args...);
  ReleaseFence();
  FreeRingLock(h, ids.tid);
  return result;
}

}  // namespace

Ring::ScopedLock::ScopedLock(const Ring& ring) {
  if (ring.valid()) lock_ = std::make_unique<Lock>(const_cast<Ring*>(&ring));
}
Ring::ScopedLock::~ScopedLock() = default;

Ring::BoundedLock::BoundedLock(const Ring& ring, u32 bound_ms) {
  if (ring.valid()) lock_ = std::make_unique<Lock>(const_cast<Ring*>(&ring), bound_ms);
}
Ring::BoundedLock::~BoundedLock() = default;
bool Ring::BoundedLock::held() const { return lock_ != nullptr && lock_->held(); }

u32 Ring::OldestReadableUnlocked() const {
  if (!valid()) return 0;
  const u32 wp = WritePos();
  if (wp == 0) return 0;
  u32 oldest = wp;
  WalkBack([&](u32 pos, const Record&) {
    oldest = pos;
    return true;
  });
  return oldest;
}

void Ring::Init(RingHeader* header, u8* data, u32 size) {
  std::memset(header, 0, sizeof(*header));
  header->size = size;
  header->data_offset = static_cast<i32>(data - reinterpret_cast<u8*>(header));
  header->record_mode = 1;
  header->record_header_size = kRecordHeaderBytes;
}

Ring::Ring(RingHeader* header, u8* data, const u8* mapped_begin, const u8* mapped_end) {
  const u8* h = reinterpret_cast<const u8*>(header);
  if (header == nullptr || (reinterpret_cast<uintptr_t>(h) & 3u) != 0 || h < mapped_begin ||
      mapped_end - h < static_cast<ptrdiff_t>(sizeof(RingHeader))) {
    return;
  }
  const u32 size = Load(&header->size);
  if (!IsPowerOfTwo(size) || size < kMinRingSize) return;
  if (data == nullptr) {
    const i32 offset = static_cast<i32>(Load(reinterpret_cast<const u32*>(&header->data_offset)));
    if (offset == 0) return;
    const ptrdiff_t room_before = h - mapped_begin;
    if (offset < 0 && -static_cast<ptrdiff_t>(offset) > room_before) return;
    if (offset > 0 && static_cast<ptrdiff_t>(offset) > mapped_end - h) return;
    data = reinterpret_cast<u8*>(header) + offset;
  }
  if ((reinterpret_cast<uintptr_t>(data) & 3u) != 0 || data < mapped_begin || data > mapped_end ||
      static_cast<size_t>(mapped_end - data) < size) {
    return;
  }
  // A data area over its own header would let appends write the lock word and positions.
  if (data < h + sizeof(RingHeader) && h < data + size) return;
  header_ = header;
  data_ = data;
  size_ = size;
}

u32 Ring::WritePos() const { return header_ ? Load(&header_->write_pos) : 0; }
u32 Ring::CompletePos() const { return header_ ? Load(&header_->complete_pos) : 0; }
u32 Ring::Ticker() const { return header_ ? Load(&header_->ticker) : 0; }
u32 Ring::WrapCount() const { return header_ ? Load(&header_->wrap_count) : 0; }
u32 Ring::RecordMode() const { return header_ ? Load(&header_->record_mode) : 0; }
u32 Ring::LockOwnerThread() const { return header_ ? foundation::RSLockTidWord::OwnerThread(header_->lock_word) : 0; }

// Positions are multiples of 4 wherever the ring is sound; a damaged position is forced onto a word so
// that no access straddles the end of the data area.
u32* Ring::Word(u32 pos) const { return RingSpan{header_, data_, size_}.Word(pos); }
void Ring::StoreWord(u32 pos, u32 value) { Store(Word(pos), value); }

// 0 when the shared word holds no usable header size.
u32 Ring::HeaderSize() const { return header_ == nullptr ? 0 : RingSpan{header_, data_, size_}.HeaderSize(); }

bool Ring::InWindow(u32 pos, u32 write_pos) const { return RingSpan{header_, data_, size_}.InWindow(pos, write_pos); }

bool Ring::Inspect(u32 pos, u32 write_pos, u32 hs, Record* out) const {
  RecordWords w;
  if (!InspectRecord(RingSpan{header_, data_, size_}, pos, write_pos, hs, &w)) return false;
  out->total = w.total;
  out->pad = w.pad;
  out->body_len = w.body_len;
  out->length_word = w.length_word;
  return true;
}

void Ring::CopyOut(u32 pos, u32 len, std::vector<u8>* out) const {
  CopyBodyOut(RingSpan{header_, data_, size_}, pos, len, out);
}

void Ring::CopyIn(u32 pos, const u8* src, u32 len) {
  const u32 off = pos & Mask();
  const u32 first = len < size_ - off ? len : size_ - off;
  std::memcpy(data_ + off, src, first);
  if (len > first) std::memcpy(data_, src + first, len - first);
}

i32 Ring::Append(const u8* body, u32 n, u32 key, u32* out_pos) { return AppendPieces({{body, n}}, key, out_pos); }

namespace {

// An append's work under the ring lock: the record of `total` bytes (a header of hs, the pieces' n bytes)
// at WritePos.
[[gnu::always_inline]] inline i32 AppendHeld(Ring* ring, RingHeader* h, u8* data, u32 size,
                                             std::initializer_list<Ring::Piece> pieces, u32 n, u32 hs, u32 total, u32 key,
                                             u32* out_pos, CallerIds ids, u32 ticks) {
  const RingSpan s{h, data, size};
  const u32 mask = s.size - 1;
  const u32 pad = total - (hs + n + 4);
  u32 wp = Load(&h->write_pos);
  if (wp % 4 != 0) [[unlikely]] {  // a damaged position: start again on a word
    wp &= ~3u;
    Store(&h->complete_pos, wp);
  }
  const u32 cp = Load(&h->complete_pos);
  // CompletePos moves only under this lock, so waiting for room cannot help: with no room left the
  // unfinished region is discarded at once (the lock already mended what a dead writer left).
  if (static_cast<u32>(wp - cp) + total >= s.size) ring->RepairComplete();

  // The length word (marked as being written) goes first and WritePos moves next, before any other
  // byte of the record: a lock-free reader of an older record then learns from WritePos alone that
  // bytes it copied may have been overwritten.
  u32* const length_word = s.Word(wp);
  Store(length_word, kBeingWrittenBit | pad << kPadShift | total);
  ReleaseFence();
  const u32 new_wp = wp + total;
  Store(&h->write_pos, new_wp);
  ReleaseFence();
  Store(s.Word(new_wp - 4), total);
  // A header that does not wrap (all but one record a lap) is written as one run of words, of a known
  // count for the usual header, in the same order as the general loop.
  if ((wp & mask) + hs <= s.size && hs == kRecordHeaderBytes) [[likely]] {
    u32* w = length_word + 1;
    Store(w + 0, ids.pid);
    Store(w + 1, ids.tid);
    Store(w + 2, ticks);
    Store(w + 3, 0);
    Store(w + 4, key);
    Store(w + 5, 0);
    Store(w + 6, 0);
    Store(w + 7, 0);
    static_assert(kRecordHeaderBytes / 4 - 1 == 8);
  } else {
    StoreHeaderWords(s.data, s.size, wp, hs, {ids.pid, ids.tid, ticks, 0, key, 0, 0, 0});
  }
  if (RingAppendHook hook = g_append_hook.load()) [[unlikely]] hook();
  const u32 body_off = (wp + hs) & mask;
  if (body_off + n <= s.size) [[likely]] {
    u8* to = s.data + body_off;
    for (const Ring::Piece& p : pieces) {
      // A piece of a few bytes (a flag, a tag) costs less copied here than through a call.
      if (p.n < 8) {
        for (u32 i = 0; i < p.n; ++i) to[i] = p.data[i];
      } else {
        std::memcpy(to, p.data, p.n);
      }
      to += p.n;
    }
  } else {
    CopyPiecesWrapping(s.data, s.size, wp + hs, pieces);
  }
  ReleaseFence();
  Store(length_word, pad << kPadShift | total);
  __atomic_fetch_add(&h->ticker, 1u, __ATOMIC_ACQ_REL);
  if (Load(&h->complete_pos) == wp) Store(&h->complete_pos, new_wp);
  if (out_pos != nullptr) *out_pos = wp;
  if ((wp & ~mask) != (new_wp & ~mask)) __atomic_fetch_add(&h->wrap_count, 1u, __ATOMIC_ACQ_REL);
  return 1;
}

}  // namespace

i32 Ring::AppendPieces(std::initializer_list<Piece> pieces, u32 key, u32* out_pos) {
  if (!valid()) return 0;
  // The ids and the write time go into the record's header. The time is read before the lock, which
  // keeps the clock out of the hold.
  const CallerIds ids = CallerIdsNow();
  const u32 ticks = MachineTickMs();
  const RingSpan s{header_, data_, size_};
  RingHeader* const h = s.header;
  // Once this process has entered all of the ring's pages and paid each one's first write, neither needs
  // doing again for as long as the ring stays mapped (ring_prefault.h).
  if (!t_settled_ring.Holds(s)) [[unlikely]] SettlePagesBeforeAppend(h, s.data, s.size, pieces);
  u64 sum = 0;
  for (const Piece& p : pieces) {
    if (p.data == nullptr && p.n != 0) return 0;
    sum += p.n;
  }
  const u32 n = sum >= s.size ? s.size : static_cast<u32>(sum);  // too large: refused below
  // Set once by the first append; testing it first keeps every later append from taking the header's
  // line for writing (a compare-and-swap does so even when it fails). The word is read once: the value
  // checked is the value used.
  u32 hs_word = Load(&h->record_header_size);
  if (hs_word == 0) [[unlikely]] {
    if (__atomic_compare_exchange_n(&h->record_header_size, &hs_word, kRecordHeaderBytes, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE)) {
      hs_word = kRecordHeaderBytes;
    }
  }
  if (n < 1) return 1;
  const u32 hs = RingSpan::UsableHeaderSize(hs_word);
  if (hs == 0 || n >= s.size) return 0;
  const u32 total = (hs + n + 4 + 3) & ~3u;
  if (total >= (s.size / 4) * 3) return 0;
  const u32 mask = s.size - 1;

  const u32 expected_wp = Load(&h->write_pos);
  // The record most likely goes where WritePos is now: the lines written first under the lock (length
  // word, header words, the body's start) and the trailer's are fetched for writing before the lock, so
  // that a cache or page-walk miss does not lengthen the hold every other member waits on. The rest of a
  // large body streams in with the copy: fetching all of it ahead, hundreds of prefetches for a 16 KiB
  // record, made such an append about a quarter slower between two processes.
  const u32 first_off = expected_wp & mask;
  if (first_off + total <= s.size && total <= kPrefetchBytes) [[likely]] {
    // The lines the record covers, trailer included, one fetch each, two a step: the loop's own count
    // and test were as many instructions as the fetches. Steps of 64 bytes from the record's start
    // enter each line in turn but may stop short of the trailer's, fetched last.
    const u8* const first = s.data + first_off;
    u32 off = 0;
    for (; off + 64 < total; off += 128) {
      __builtin_prefetch(first + off, 1, 3);
      __builtin_prefetch(first + off + 64, 1, 3);
    }
    if (off < total) __builtin_prefetch(first + off, 1, 3);
    __builtin_prefetch(first + total - 1, 1, 3);
  } else {
    const u32 ahead = total + 64 < kPrefetchBytes ? total + 64 : kPrefetchBytes;
    for (u32 off = 0; off < ahead; off += 64) __builtin_prefetch(s.data + ((expected_wp + off) & mask), 1, 3);
    __builtin_prefetch(s.data + ((expected_wp + total - 4) & mask), 1, 3);
  }
  return UnderRingLock<AppendHeld>(this, h, ids, this, h, s.data, s.size, pieces, n, hs, total, key, out_pos, ids, ticks);
}

i32 Ring::RepairComplete() {
  if (!valid()) return 1;
  const u32 wp = Load(&header_->write_pos);
  const u32 cp = Load(&header_->complete_pos);
  const u32 hs = HeaderSize();
  auto reset = [&] {
    Store(&header_->complete_pos, wp);
    return 1;
  };
  if (static_cast<u32>(wp - cp) > size_ || hs == 0) return reset();
  // Every record from CompletePos to WritePos must be well formed (a dead writer's may lack its
  // trailer); each step moves at least 8 bytes and never past WritePos.
  for (u32 p = cp; p != wp;) {
    Record r;
    if (!Inspect(p, wp, hs, &r)) return reset();
    if ((r.length_word & kBeingWrittenBit) == 0 && Load(Word(p + r.total - 4)) != r.total) return reset();
    p += r.total;
  }
  // Release what dead writers left marked as being written: whole again, but with a tag nobody takes
  // for a request, since the body may be half copied.
  bool released = false;
  for (u32 p = cp; p != wp;) {
    Record r;
    if (!Inspect(p, wp, hs, &r)) break;
    if ((r.length_word & kBeingWrittenBit) != 0) {
      if (Load(&header_->record_mode) == 1) StoreWord(p + hs, TagWord("QERD"));
      StoreWord(p + r.total - 4, r.total);
      StoreWord(p, r.length_word & ~kBeingWrittenBit);
      released = true;
    }
    p += r.total;
  }
  Store(&header_->complete_pos, wp);
  return released ? 0 : 1;
}

i32 Ring::ReleaseIfWriterDead(u32 pos) {
  if (!valid() || !InWindow(pos, WritePos())) return 0;
  Record r;
  if (!Inspect(pos, WritePos(), HeaderSize(), &r) || (r.length_word & kBeingWrittenBit) == 0) return 0;
  // A live holder may be the writer: waiting for the lock would then only wait for its copy.
  const u32 owner = foundation::RSLockTidWord::OwnerThread(header_->lock_word);
  if (owner != 0 && owner != plat::CurrentThreadId() && plat::ProcessIsAlive(owner)) return 0;
  Lock::Quick lock(this);
  const u32 wp = WritePos();
  const u32 hs = HeaderSize();
  if (!InWindow(pos, wp) || !Inspect(pos, wp, hs, &r)) return lock.repaired() ? 1 : 0;
  if ((r.length_word & kBeingWrittenBit) == 0) return 1;
  // Still unfinished while this thread holds the lock: its writer is gone, even when the mending above
  // gave up on a damaged run. Released the same way, with a tag nobody takes for a request.
  if (Load(&header_->record_mode) == 1) StoreWord(pos + hs, TagWord("QERD"));
  StoreWord(pos + r.total - 4, r.total);
  StoreWord(pos, r.length_word & ~kBeingWrittenBit);
  return 1;
}

namespace {

// Ring::ReadNext past its look at an empty ring, with the ring's facts as scalars.
[[gnu::noinline]] i32 ReadNextInSpan(RingHeader* header, u8* data, u32 size, u32* cursor, std::vector<u8>* body,
                                     u32 key) {
  const RingSpan s{header, data, size};
  const u32 wp = Load(&s.header->write_pos);
  const u32 pos = *cursor;
  if (pos == wp) return kReadNothing;
  AcquireFence();
  if (!s.InWindow(pos, wp)) return kReadOutside;
  if (!t_entered_ring.Holds(s)) [[unlikely]] EnterPagesAhead(s.data, s.size, pos, wp - pos);
  const u32 hs = s.HeaderSize();
  RecordWords r;
  // A damaged length counts as outside the window (a record being written always has a sound one).
  if (!InspectRecord(s, pos, wp, hs, &r)) return kReadOutside;
  if ((r.length_word & kBeingWrittenBit) != 0) return kReadBeingWritten;
  const bool keyed = key != 0 && hs >= kRecipientKeyAt + 4;
  const u32 recipient = keyed ? Load(s.Word(pos + kRecipientKeyAt)) : 0;
  if (body != nullptr) {
    // Sized straight to the body (not cleared first): a buffer reused for records of one size is then
    // neither zeroed nor grown again before the copy overwrites it.
    if (!keyed || recipient == 0 || recipient == key) {
      CopyBodyOut(s, pos + hs, r.body_len, body);
    } else {
      body->clear();
    }
  }
  // The copy went without the lock: when WritePos has moved more than a ring past the record's start,
  // or its length word changed, a writer may have overwritten what was copied.
  AcquireFence();
  const u32 wp_after = Load(&s.header->write_pos);
  if (static_cast<u32>(wp_after - pos) > s.size || Load(s.Word(pos)) != r.length_word) {
    if (body != nullptr) body->clear();
    return kReadOutside;
  }
  *cursor = pos + r.total;
  if (keyed && recipient != 0 && recipient != key) return kReadOtherKey;
  return kReadDelivered;
}

}  // namespace

// A reader waiting for a reply mostly finds the ring as it left it: that look goes without the frame the
// read of a record needs, which follows as a tail call.
i32 Ring::ReadNext(u32* cursor, std::vector<u8>* body, u32 key) const {
  if (!valid() || cursor == nullptr) return kReadNothing;
  if (*cursor == Load(&header_->write_pos)) return kReadNothing;
  return ReadNextInSpan(header_, data_, size_, cursor, body, key);
}

i32 Ring::ReadAt(u32 pos, std::vector<u8>* body) {
  if (!valid() || !InWindow(pos, WritePos())) return 0;
  Lock::Quick lock(this);
  const u32 wp = WritePos();
  Record r;
  if (!InWindow(pos, wp) || !Inspect(pos, wp, HeaderSize(), &r) || (r.length_word & kBeingWrittenBit) != 0) {
    return 0;
  }
  CopyOut(pos + HeaderSize(), r.body_len, body);
  return 1;
}

namespace {

// What both record-info reads give, bar the first body bytes (each read sets those itself).
[[gnu::always_inline]] inline void FillRecordInfo(const RingSpan& s, u32 pos, u32 hs, const RecordWords& r,
                                                  Ring::RecordInfo* info) {
  const u32 mask = s.size - 1;
  const u32 off = pos & mask;
  const u32 words = hs / 4;
  info->header_word_count = words;
  // A header that does not wrap (all but one record a lap) is copied as one block, as a read copies a
  // body: a lock-free look checks afterwards that no writer lapped the record, and every word lies on a
  // word boundary, so none is seen half old and half new (x86 copies wider blocks an aligned word at a
  // time at least; other machines read it a word at a time).
  if (off + hs <= s.size && hs == kRecordHeaderBytes) [[likely]] {
    const u32* w = s.Word(pos);
    static_assert(sizeof(Ring::RecordInfo::header_words) == kRecordHeaderBytes);
#if defined(__x86_64__)
    __builtin_memcpy(info->header_words, w, kRecordHeaderBytes);
#else
#pragma GCC unroll 9
    for (u32 i = 0; i < kRecordHeaderBytes / 4; ++i) info->header_words[i] = Load(w + i);
#endif
  } else {
    const bool straight = off + hs <= s.size;
    for (u32 i = 0; i < words; ++i) info->header_words[i] = Load(straight ? s.Word(pos) + i : s.Word(pos + 4 * i));
    for (u32 i = words; i < std::size(info->header_words); ++i) info->header_words[i] = 0;
  }
  info->pos = pos;
  info->total = r.total;
  info->pad = r.pad;
  info->body_len = r.body_len;
  const u32 body_off = (pos + hs) & mask;
  info->record_address = s.data + off;
  info->body_address = s.data + body_off;
  info->data_address = s.data;
  info->body_wraps = body_off + r.body_len > s.size;
}

}  // namespace

void Ring::FillInfo(u32 pos, u32 hs, const Record& r, RecordInfo* info) const {
  const RecordWords words{r.total, r.pad, r.body_len, r.length_word};
  FillRecordInfo(RingSpan{header_, data_, size_}, pos, hs, words, info);
}

i32 Ring::ReadInfoAt(u32 pos, RecordInfo* info) {
  if (!valid() || info == nullptr || !InWindow(pos, WritePos())) return 0;
  Lock::Quick lock(this);
  const u32 wp = WritePos();
  const u32 hs = HeaderSize();
  Record r;
  if (!InWindow(pos, wp) || !Inspect(pos, wp, hs, &r) || (r.length_word & kBeingWrittenBit) != 0) return 0;
  FillInfo(pos, hs, r, info);
  std::vector<u8> first;
  CopyOut(pos + hs, r.body_len < 8 ? r.body_len : 8, &first);
  std::memset(info->first_body_bytes, 0, sizeof(info->first_body_bytes));
  std::memcpy(info->first_body_bytes, first.data(), first.size());
  return 1;
}

i32 Ring::PeekInfoAt(u32 pos, RecordInfo* info) const {
  if (!valid() || info == nullptr) return 0;
  const RingSpan s{header_, data_, size_};
  const u32 wp = Load(&s.header->write_pos);
  if (!s.InWindow(pos, wp)) return 0;
  AcquireFence();
  const u32 hs = s.HeaderSize();
  RecordWords r;
  if (!InspectRecord(s, pos, wp, hs, &r) || (r.length_word & kBeingWrittenBit) != 0) return 0;
  FillRecordInfo(s, pos, hs, r, info);
  // Whole words: the first two body words (a tag is swapped a word at a time), copied as one block of
  // fixed size; bytes past a shorter body stay zero.
  u32 first_words[2] = {0, 0};
  for (u32 i = 0; i < 2 && 4 * i < r.body_len; ++i) first_words[i] = Load(s.Word(pos + hs + 4 * i));
  std::memcpy(info->first_body_bytes, first_words, sizeof(first_words));
  if (r.body_len < sizeof(first_words)) {
    std::memset(info->first_body_bytes + r.body_len, 0, sizeof(first_words) - r.body_len);
  }
  // As for ReadNext: a writer more than a ring past the record, or a new length word, means what was read
  // may belong to a newer record.
  AcquireFence();
  if (static_cast<u32>(Load(&s.header->write_pos) - pos) > s.size || Load(s.Word(pos)) != r.length_word) return 0;
  return 1;
}

i32 Ring::ReadRecent(u32 count, const Visitor& visit) const {
  if (!valid()) return 0;
  const u32 ticker = Ticker();
  if (count > ticker) count = ticker;
  const u32 wp = WritePos();
  const u32 hs = HeaderSize();
  u32 h = wp;
  i32 delivered = 0;
  std::vector<u8> body;
  for (u32 step = 0; step < count && static_cast<u32>(wp - h) < size_; ++step) {
    const u32 trailer = Load(Word(h - 4));
    Record r;
    if (trailer == 0 || trailer % 4 != 0 || trailer > size_ || !InWindow(h - trailer, wp) ||
        !Inspect(h - trailer, wp, hs, &r) || r.total != trailer) {
      break;
    }
    const u32 pos = h - trailer;
    h = pos;
    if ((r.length_word & kBeingWrittenBit) != 0) continue;
    u32 cursor = pos;
    if (ReadNext(&cursor, &body, 0) != kReadDelivered) break;
    if (visit) visit(pos, body);
    ++delivered;
  }
  return delivered;
}

// A tag changes only under the lock, so one that differs from every expected value when read without
// it makes the swap fail then and there: most failed claims lose to a server that swapped first, and this
// spares them the lock. A match is decided again under the lock.
bool Ring::TagMayMatch(u32 pos, std::initializer_list<u32> expected) const {
  return TagMayBe(RingSpan{header_, data_, size_}, pos, HeaderSize(), expected);
}

namespace {

// A tag swap's work under the ring lock: whether the record at pos is still there and whole, and its tag
// the one expected.
[[gnu::always_inline]] inline i32 SwapTagHeld(RingHeader* header, u8* data, u32 size, u32 pos, u32 hs, u32 expected,
                                              u32 replacement, bool stamp, CallerIds ids) {
  const RingSpan s{header, data, size};
  const u32 wp = Load(&s.header->write_pos);
  RecordWords r;
  if (!s.InWindow(pos, wp) || !InspectRecord(s, pos, wp, hs, &r)) return 0;
  u32* const tag = s.Word(pos + hs);
  if (Load(tag) != expected) return 0;
  Store(tag, replacement);
  if (stamp && hs >= kRetryCountAt + 4) {
    Store(s.Word(pos + kClaimerPidAt), ids.pid);
    Store(s.Word(pos + kClaimerTidAt), ids.tid);
  }
  return 1;
}

[[gnu::always_inline]] inline bool IsOneOf(u32 tag, std::initializer_list<u32> expected) {
  for (u32 e : expected) {
    if (tag == e) return true;
  }
  return false;
}

// `seen`: the expected tag the look before the lock found, which the tag under the lock nearly always
// still is.
[[gnu::always_inline]] inline u32 SwapTagFromAnyHeld(RingHeader* header, u8* data, u32 size, u32 pos, u32 hs,
                                                     std::initializer_list<u32> expected, u32 seen, u32 replacement) {
  const RingSpan s{header, data, size};
  const u32 wp = Load(&s.header->write_pos);
  RecordWords r;
  if (!s.InWindow(pos, wp) || !InspectRecord(s, pos, wp, hs, &r)) return 0;
  u32* const word = s.Word(pos + hs);
  const u32 tag = Load(word);
  if (tag != seen && !IsOneOf(tag, expected)) return 0;
  Store(word, replacement);
  return tag;
}

}  // namespace

i32 Ring::SwapTag(u32 pos, u32 expected, u32 replacement, bool stamp) {
  if (!valid()) return 0;
  const CallerIds ids = CallerIdsNow();
  const RingSpan s{header_, data_, size_};
  // The header size, checked here, serves under the lock too: it is set once, by the first append. The
  // look before the lock needs no window: a masked word of the data area is always there to read, and
  // the swap under the lock checks the record's place again in any case.
  const u32 hs = s.HeaderSize();
  if (!TagMayBe(s, pos, hs, {expected})) return 0;
  return UnderRingLock<SwapTagHeld>(this, s.header, ids, s.header, s.data, s.size, pos, hs, expected, replacement, stamp, ids);
}

u32 Ring::SwapTagFromAny(u32 pos, std::initializer_list<u32> expected, u32 replacement) {
  if (!valid()) return 0;
  const CallerIds ids = CallerIdsNow();
  const RingSpan s{header_, data_, size_};
  // The header size, checked here, serves under the lock too: it is set once, by the first append. As
  // for SwapTag, the look before the lock needs no window.
  const u32 hs = s.HeaderSize();
  if (hs == 0) return 0;
  const u32 seen = Load(s.Word(pos + hs));
  if (!IsOneOf(seen, expected)) return 0;
  return UnderRingLock<SwapTagFromAnyHeld>(this, s.header, ids, s.header, s.data, s.size, pos, hs, expected, seen,
                                           replacement);
}

i32 Ring::Requeue(u32 pos) {
  if (!valid() || !InWindow(pos, WritePos())) return 0;
  Lock::Quick lock(this);
  const u32 wp = WritePos();
  const u32 hs = HeaderSize();
  Record r;
  if (!InWindow(pos, wp) || !Inspect(pos, wp, hs, &r) || (r.length_word & kBeingWrittenBit) != 0) return 0;
  if (hs >= kRetryCountAt + 4) {
    const u32 retries = Load(Word(pos + kRetryCountAt)) & 0xFFu;
    StoreWord(pos + kRetryCountAt, retries < 255 ? retries + 1 : 255);
    StoreWord(pos + kClaimerPidAt, 0);
    StoreWord(pos + kClaimerTidAt, 0);
  }
  const u32 tag = Load(Word(pos + hs));
  if (tag == TagWord("QERS") || tag == TagWord("QERW")) StoreWord(pos + hs, TagWord("QERQ"));
  return 1;
}

void Ring::WalkBack(const std::function<bool(u32, const Record&)>& step) const {
  const u32 wp = Load(&header_->write_pos);
  const u32 hs = HeaderSize();
  u32 h = wp;
  // Each record is at least 8 bytes and the walk never leaves the window, so it ends.
  while (static_cast<u32>(wp - h) < size_) {
    const u32 trailer = Load(Word(h - 4));
    if (trailer == 0 || trailer % 4 != 0 || trailer > size_) break;
    const u32 prev = h - trailer;
    Record r;
    if (!InWindow(prev, wp) || !Inspect(prev, wp, hs, &r) || r.total != trailer) break;
    if (!step(prev, r)) break;
    h = prev;
  }
}

u32 Ring::OldestReadable() {
  if (!valid()) return 0;
  Lock::Quick lock(this);
  const u32 wp = WritePos();
  if (wp == 0) return 0;
  u32 oldest = wp;
  WalkBack([&](u32 pos, const Record&) {
    oldest = pos;
    return true;
  });
  return oldest;
}

i32 Ring::Collect(u32 tag, bool exclude, const Visitor& visit) {
  if (!valid()) return 1;
  Lock::Quick lock(this);
  if (Load(&header_->record_mode) != 1) return 1;
  const u32 hs = HeaderSize();
  u32 count = 0;
  std::vector<u8> body;
  WalkBack([&](u32 pos, const Record& r) {
    const u32 record_tag = Load(Word(pos + hs));
    const bool match = tag == 0 || ((record_tag == tag) != exclude);
    if (match) {
      CopyOut(pos + hs, r.body_len, &body);
      if (visit) visit(pos, body);
      ++count;
    }
    return count < kCollectCap;
  });
  return static_cast<i32>(1 + count);
}

void Ring::Dump(FILE* out) const {
  if (!valid() || out == nullptr) return;
  const TextSink sink = TextSink::ToStream(out);
  const u32 wp = Load(&header_->write_pos);
  const u32 hs = HeaderSize();
  const bool mode1 = Load(&header_->record_mode) == 1;
  u32 h = wp;
  std::vector<u8> body;
  for (u32 number = 1; number <= kDumpCap && (h & Mask()) != 0; ++number) {
    const u32 trailer = Load(Word(h - 4));
    Record r;
    // Only records of the current lap: none may reach back past the data area's start.
    if (trailer == 0 || trailer % 4 != 0 || trailer > (h & Mask()) || !Inspect(h - trailer, wp, hs, &r) ||
        r.total != trailer) {
      break;
    }
    const u32 pos = h - trailer;
    CopyOut(pos + hs, r.body_len, &body);
    char line[64];
    if (mode1) {
      char tag[5] = {};
      std::memcpy(tag, body.data(), body.size() < 4 ? body.size() : 4);
      for (char& c : tag) {
        if (c != 0 && (c < 0x20 || c > 0x7E)) c = '.';
      }
      snprintf(line, sizeof(line), "#%" PRIu32 ", %4.4s, %" PRIu32 "\n  ", number, tag, trailer - 4);
      sink.Write(line);
      HexDump(sink, body.data(), static_cast<i32>(body.size()));
    } else {
      std::vector<u8> wrapped(8 + body.size());
      const u32 length = static_cast<u32>(wrapped.size());
      std::memcpy(wrapped.data(), "DATS", 4);
      std::memcpy(wrapped.data() + 4, &length, 4);
      if (!body.empty()) std::memcpy(wrapped.data() + 8, body.data(), body.size());
      snprintf(line, sizeof(line), "#%" PRIu32 ", DATS, %" PRIu32 "\n  ", number, trailer - 4);
      sink.Write(line);
      HexDump(sink, wrapped.data(), static_cast<i32>(wrapped.size()));
    }
    h = pos;
  }
}

}  // namespace lw::exchange

namespace lw::exchange::testing {

void SetRingAppendHook(RingAppendHook hook) { g_append_hook.store(hook); }

}  // namespace lw::exchange::testing
