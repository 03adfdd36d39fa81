// NamedEvent: the futex event in a named segment of its own.
//
// Every Set and Pulse moves the generation word on and wakes sleepers on it. A waiter remembers the
// generation it saw before it checked the event, and sleeps only while the word still holds that value,
// so no Set or Pulse between its check and its sleep is lost. Waiters of a manual-reset event pass when
// the event is set or the generation moved past theirs (a Pulse, or a Set since reset). Waiters of an
// auto-reset event must take what releases them: the set state (compare-and-swap 1 -> 0) or a pulse
// ticket newer than their generation; one that finds both taken waits on from the new generation.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "platform/named_event.h"
#include "platform/clock.h"
#include "platform/futex_internal.h"

namespace plat {
namespace {

std::atomic<u64> g_spin_ns{~u64{0}};

// How long a wait stays awake before it sleeps on the futex: a peer's answer within this saves the
// kernel's sleep and wake-up on both sides. The poll is busy: a yield would hand the core to whatever
// else is runnable on a loaded machine for a whole time slice, far longer than the answer takes, while
// a sleeper that is woken runs at once.
constexpr u64 kDefaultSpinNs = 30000;
// The most waits in a row that sleep at once after polls that ran out (see PollHistory).
constexpr u32 kMaxSkippedPolls = 64;
// A sleep after a poll that ran out which lasts longer than this many poll times (about a millisecond by
// default) was a wait for new work, not for an answer: such a poll does not make the next waits sleep at once.
constexpr u64 kLongSleepPolls = 32;
// How long a looker's hint holds: a looker that has not come to look by then may have been held up or
// ended, and a pulse wakes a sleeper again.
constexpr u32 kLookMs = 2;

// The processors this process may run on (its affinity, which a container or a task set narrows below
// what the machine has): on one, a poll only keeps the peer it waits for off that processor.
i64 UsableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  return ::sysconf(_SC_NPROCESSORS_ONLN);
}

std::atomic_ref<u32> Word(u32& w) { return std::atomic_ref<u32>(w); }

// The least time between two steps of one thread off its processor (see StepOffProcessor).
constexpr u64 kStepOffEveryNs = 20000000;
thread_local u64 t_stepped_ns = 0;

// Moves the calling thread off processor `cpu` to another it may use, its affinity as it was: narrowed
// to the others for the move, then given back. Two peers that hand each other work through the events
// can be woken onto one processor by the scheduler and stay there: each sleeps at once because its waker
// runs where it does, so every hand-over costs a sleep and a wake-up on both sides, and the kernel keeps
// placing each wake-up beside its waker. After the step the peer runs where it was woken and this thread
// polls for its answer elsewhere. At most once in kStepOffEveryNs a thread, so that on a machine whose
// processors are all busy (where a step gains nothing) it costs next to nothing.
bool StepOffProcessor(int cpu) {
  const u64 now = MonotonicNs();
  if (t_stepped_ns != 0 && now - t_stepped_ns < kStepOffEveryNs) return false;
  t_stepped_ns = now;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2 ||
      !CPU_ISSET(cpu, &allowed)) {
    return false;
  }
  cpu_set_t others = allowed;
  CPU_CLR(cpu, &others);
  if (::sched_setaffinity(0, sizeof others, &others) != 0) return false;
  (void)::sched_setaffinity(0, sizeof allowed, &allowed);
  return true;
}

inline void CpuPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Whether a waiter that saw `snapshot` is released now; takes what it needs of an auto-reset event.
// `*generation_seen` is the generation the verdict was reached on.
inline __attribute__((always_inline)) bool Passes(NamedEventBlock* b, u32 snapshot, u32* generation_seen) {
  const u32 generation = Word(b->generation).load(std::memory_order_acquire);
  *generation_seen = generation;
  if (Word(b->manual).load(std::memory_order_relaxed) != 0) {
    return Word(b->state).load(std::memory_order_acquire) != 0 || generation != snapshot;
  }
  // Looked at before it is taken: a compare-and-swap takes the word's line from every other waiter and
  // waker even when it fails, and most looks find the event not set.
  u32 set = 1;
  if (Word(b->state).load(std::memory_order_relaxed) == 1 &&
      Word(b->state).compare_exchange_strong(set, 0, std::memory_order_acq_rel)) {
    return true;
  }
  if (generation == snapshot) return false;
  u32 ticket = Word(b->pulse_ticket).load(std::memory_order_acquire);
  // A ticket counts only when its pulse came after this waiter began (generations wrap, hence signed).
  if (ticket == 0 || static_cast<i32>(ticket - snapshot) <= 0) return false;
  return Word(b->pulse_ticket).compare_exchange_strong(ticket, 0, std::memory_order_acq_rel);
}

bool AnyMoved(NamedEventBlock* const* blocks, const u32* snapshots, int count) {
  for (int i = 0; i < count; ++i) {
    if (Word(blocks[i]->generation).load(std::memory_order_acquire) != snapshots[i]) return true;
  }
  return false;
}

// The wake bit of a key (0: every bit).
u32 KeyBits(u32 key) { return key == 0 ? 0xFFFFFFFFu : 1u << (key & 31u); }

// How this thread's recent polls of the same events went (the first event's block names them). A poll
// that runs out is most often one whose answer could not come while it ran: the peer it waits for was
// woken onto this very processor and waits for it, or the answer takes longer than a poll. Polling again
// would cost the same, so the next waits sleep at once: 1, 2, 4 ... up to kMaxSkippedPolls waits while
// polls keep running out, after which one polls again; a poll answered for the waiter ends the pause.
// A waiter for a key also sees the pulses for other keys: they end its poll (it looks whether what it
// waits for came too) without answering it, and its polls add up until one is answered; when they come
// to the poll time, that counts as a poll that ran out, so that many waiters whose answers queue behind
// each other's do not keep the processors busy that their servers need.
struct PollHistory {
  const void* events = nullptr;
  u32 skip = 0;       // waits left that sleep without polling
  u32 backoff = 0;    // how many waits the last poll that ran out made skip; 0 after an answered poll
  u64 unanswered = 0;  // nanoseconds polled since the last answered poll, moves for other keys only
};
thread_local PollHistory t_polls;

// When this thread last woke a sleeper to hand it work (Set, PulseOne; 0: never). A poll for the answer
// that runs out soon after says little about the next ones: the answer had to wait for that sleeper to be
// scheduled and to run, while a peer that is awake answers well within a poll. Sleeping at once on the
// next waits would make every answer wait for such a wake-up again, and both sides could stay in that
// slow mode; so such a poll does not make the next waits sleep at once. A peer woken onto the poller's
// own processor is caught by the waker's processor check once it has answered from there. The side that
// answers (PulseFor) keeps the pause: its next wait is for new work, which may be long in coming.
thread_local u64 t_woke_ns = 0;

void PollRanOut(PollHistory* history) {
  history->backoff = history->backoff == 0 ? 1 : std::min(history->backoff * 2, kMaxSkippedPolls);
  history->skip = history->backoff;
  history->unanswered = 0;
}

// Polls the generation words before the waiter sleeps in the kernel; true when one moved. A waiter for
// `key` (one manual-reset event) is answered by a move whose last pulse has its key's bit. A poll that ran
// out for want of an answer sets *ran_out (and ends a poll that other keys' pulses kept up): whether it
// makes the next waits sleep at once is decided once the sleep after it has ended (SleptAfterPoll).
bool SpinUntilMoved(NamedEventBlock* const* blocks, const u32* snapshots, int count, u32 key, bool* ran_out,
                    bool* polled) {
  *ran_out = false;
  *polled = false;
  const u64 spin = NamedEvent::SpinNanoseconds();
  if (spin == 0) return false;
  PollHistory& history = t_polls;
  if (history.events != blocks[0]) history = PollHistory{blocks[0], 0, 0, 0};
  if (history.skip > 0) {
    --history.skip;
    return false;
  }
  // A waker that last ran on this processor most likely answers from it again: polling here would only
  // keep it off the processor it needs, unless this thread steps off to another one first.
  const int cpu = sched_getcpu();
  if (cpu >= 0) {
    for (int i = 0; i < count; ++i) {
      if (Word(blocks[i]->waker_cpu).load(std::memory_order_relaxed) != static_cast<u32>(cpu) + 1) continue;
      if (!StepOffProcessor(cpu)) return false;
      break;
    }
  }
  const u32 mine = key != 0 && count == 1 && Word(blocks[0]->manual).load(std::memory_order_relaxed) != 0 ? KeyBits(key) : 0;
  *polled = true;
  const u64 start = MonotonicNs();
  const u64 until = start + (history.unanswered < spin ? spin - history.unanswered : 0);
  for (;;) {
    for (int k = 0; k < 64; ++k) {
      if (AnyMoved(blocks, snapshots, count)) {
        if (mine != 0 && (Word(blocks[0]->pulse_ticket).load(std::memory_order_acquire) & mine) == 0 &&
            Word(blocks[0]->state).load(std::memory_order_acquire) == 0) {
          history.unanswered += MonotonicNs() - start;
          if (history.unanswered >= spin) PollRanOut(&history);
          return true;
        }
        history.backoff = 0;
        history.unanswered = 0;
        return true;
      }
      CpuPause();
    }
    if (MonotonicNs() >= until) {
      if (t_woke_ns == 0 || start - t_woke_ns > spin) {
        *ran_out = true;
      } else {
        history.unanswered = 0;
      }
      return false;
    }
  }
}

// After the sleep that followed a poll which ran out, `slept_ns` from its start to its end (the wake-up or
// the time-out): what came soon after the poll gave up would have come no sooner to a longer or a later
// poll, so the next waits sleep at once. A sleep longer than kLongSleepPolls poll times waited for new
// work instead: a server idle between bursts of requests, say, whose first requests of the next burst
// would each cost a wake-up if the polls of its idle waits made it sleep at once.
void SleptAfterPoll(u64 slept_ns) {
  PollHistory& history = t_polls;
  if (slept_ns > kLongSleepPolls * NamedEvent::SpinNanoseconds()) {
    history.unanswered = 0;
    return;
  }
  PollRanOut(&history);
}

// The sleep on generation words, counted in their sleeper words so that wakers know to call the kernel.
// The count goes up before the kernel compares the generation: a waker that moved the generation and then
// read no sleeper has moved it before that compare, which then fails. Only the words the thread sleeps on
// are counted: a waker of another word would call the kernel for nobody.
class Sleeping {
 public:
  Sleeping(NamedEventBlock* const* blocks, int count) : blocks_(blocks), count_(count) {
    for (int i = 0; i < count_; ++i) Word(blocks_[i]->sleepers).fetch_add(1, std::memory_order_seq_cst);
  }
  ~Sleeping() {
    for (int i = 0; i < count_; ++i) Word(blocks_[i]->sleepers).fetch_sub(1, std::memory_order_seq_cst);
  }

 private:
  NamedEventBlock* const* blocks_;
  int count_;
};

// Whether a waker must call the kernel: the generation has moved (sequentially consistent) before this.
bool HasSleepers(NamedEventBlock* b) { return Word(b->sleepers).load(std::memory_order_seq_cst) != 0; }

// As HasSleepers, for a Set or PulseOne that hands work to sleepers: notes the time of the wake-up it is
// about to make for this thread's wait for the answer.
bool HandsToSleeper(NamedEventBlock* b) {
  if (!HasSleepers(b)) return false;
  // Only a poll reads the time (a process that never polls has no use for it).
  if (g_spin_ns.load(std::memory_order_relaxed) != 0) t_woke_ns = MonotonicNs();
  return true;
}

// Notes the processor of a Set or Pulse for the waiters' choice between polling and sleeping.
void NoteWaker(NamedEventBlock* b) {
  const int cpu = sched_getcpu();
  const u32 word = cpu >= 0 ? static_cast<u32>(cpu) + 1 : 0;
  if (Word(b->waker_cpu).load(std::memory_order_relaxed) != word) Word(b->waker_cpu).store(word, std::memory_order_relaxed);
}

// The index, among the events of this thread's last wait on several, of the one that released it. A kernel
// without the multi-word wait lets a waiter sleep on one word only: the one that woke it last most likely
// wakes it next (a server fed through one bucket), where sleeping on another would wait out every slice.
thread_local int t_last_released = 0;

// The wait of Wait, WaitSince and WaitAny: index of the event that released the caller, or -1.
int WaitOn(NamedEventBlock* const* blocks, u32* snapshots, int count, u32 timeout_ms, u32 key = 0) {
  // The clock read for the deadline also serves the first sleep (its time left, or its first slice of a
  // sliced wait) when no poll or sleep came between: the deadline is then still ahead.
  const u64 begun = MonotonicNs();
  const u64 deadline = timeout_ms == kFutexInfinite ? 0 : begun + static_cast<u64>(timeout_ms) * 1000000u;
  bool clock_current = true;
  bool spun = false;
  bool ran_out = false;  // the poll ran out: its weight is settled when the sleep after it ends
  u64 sleep_start = 0;
  for (;;) {
    // An event that moved without releasing this waiter had what moved it taken by another waiter: the
    // wait goes on from the generation its verdict was reached on (a later one might hide a pulse).
    bool moved = false;
    for (int i = 0; i < count; ++i) {
      // Most looks find an event neither moved nor set, which needs no more of Passes.
      if (Word(blocks[i]->generation).load(std::memory_order_acquire) == snapshots[i] &&
          Word(blocks[i]->state).load(std::memory_order_relaxed) == 0) {
        continue;
      }
      u32 generation = 0;
      if (Passes(blocks[i], snapshots[i], &generation)) {
        if (ran_out) SleptAfterPoll(MonotonicNs() - sleep_start);
        if (count > 1) t_last_released = i;
        return i;
      }
      if (generation != snapshots[i]) {
        snapshots[i] = generation;
        moved = true;
      }
    }
    if (moved) continue;
    if (timeout_ms == 0) return -1;
    if (!spun) {
      spun = true;
      bool polled = false;
      const bool moved_while_polling = SpinUntilMoved(blocks, snapshots, count, key, &ran_out, &polled);
      if (polled) clock_current = false;
      if (moved_while_polling) continue;
      if (ran_out) sleep_start = MonotonicNs();
    }
    if (count == 1) {
      Sleeping sleeping(blocks, 1);
      bool slept = true;
      if (clock_current) {
        if (key != 0) {
          internal::FutexSleepBitsUntil(&blocks[0]->generation, snapshots[0], deadline, KeyBits(key));
        } else {
          internal::FutexWaitUntilFrom(&blocks[0]->generation, snapshots[0], deadline, begun);
        }
      } else {
        slept = key != 0 ? FutexWaitBitsUntil(&blocks[0]->generation, snapshots[0], deadline, KeyBits(key))
                         : FutexWaitUntil(&blocks[0]->generation, snapshots[0], deadline);
      }
      clock_current = false;
      if (!slept) {
        if (ran_out) SleptAfterPoll(MonotonicNs() - sleep_start);
        return -1;
      }
      continue;
    }
    if (internal::FutexWaitAnyInSlices()) {
      // Sleep on one word in short slices and look at all of them in between.
      const int on = t_last_released < count ? t_last_released : 0;
      const u64 now = clock_current ? begun : MonotonicNs();
      clock_current = false;
      if (deadline != 0 && now >= deadline) {
        if (ran_out) SleptAfterPoll(now - sleep_start);
        return -1;
      }
      constexpr u64 kSliceNs = 1000000u;
      const u64 slice_ns = deadline != 0 && deadline - now < kSliceNs ? deadline - now : kSliceNs;
      Sleeping sleeping(&blocks[on], 1);
      (void)FutexWaitRealUs(&blocks[on]->generation, snapshots[on], static_cast<u32>((slice_ns + 999) / 1000));
      continue;
    }
    u32* words[NamedEvent::kMaxWaitAny];
    for (int i = 0; i < count; ++i) words[i] = &blocks[i]->generation;
    Sleeping sleeping(blocks, count);
    const int r = clock_current ? internal::FutexSleepAnyUntil(words, snapshots, count, deadline)
                                : FutexWaitAnyUntil(words, snapshots, count, deadline);
    if (r == kFutexTimedOut) {
      if (ran_out) SleptAfterPoll(MonotonicNs() - sleep_start);
      return -1;
    }
    // A kernel without the multi-word wait has said so now: the next round goes in slices, from the
    // deadline's clock reading if it is still the last.
    if (r != kFutexUnsupported) clock_current = false;
  }
}

// WaitOn for one event, in a process that does not poll (its poll time is 0): the same verdicts and
// sleeps, without the poll's bookkeeping, which a reply's wait would otherwise go through on every
// request. The clock is read only once the event is found not to pass, for the first sleep's deadline.
bool WaitOneUnpolled(NamedEventBlock* b, u32 snapshot, u32 timeout_ms, u32 key) {
  u64 deadline = 0;
  bool first_sleep = true;
  for (;;) {
    if (Word(b->generation).load(std::memory_order_acquire) != snapshot ||
        Word(b->state).load(std::memory_order_relaxed) != 0) {
      u32 generation = 0;
      if (Passes(b, snapshot, &generation)) return true;
      if (generation != snapshot) {
        snapshot = generation;
        continue;
      }
    }
    if (timeout_ms == 0) return false;
    bool slept = true;
    if (first_sleep) {
      first_sleep = false;
      const u64 now = MonotonicNs();
      if (timeout_ms != kFutexInfinite) deadline = now + static_cast<u64>(timeout_ms) * 1000000u;
      Word(b->sleepers).fetch_add(1, std::memory_order_seq_cst);
      if (key != 0) {
        internal::FutexSleepBitsUntil(&b->generation, snapshot, deadline, KeyBits(key));
      } else {
        internal::FutexWaitUntilFrom(&b->generation, snapshot, deadline, now);
      }
    } else {
      Word(b->sleepers).fetch_add(1, std::memory_order_seq_cst);
      slept = key != 0 ? FutexWaitBitsUntil(&b->generation, snapshot, deadline, KeyBits(key))
                       : FutexWaitUntil(&b->generation, snapshot, deadline);
    }
    Word(b->sleepers).fetch_sub(1, std::memory_order_seq_cst);
    if (!slept) return false;
  }
}

bool Unpolled() { return g_spin_ns.load(std::memory_order_relaxed) == 0; }

Status OpenBlock(std::string_view name, ShmMode mode, bool manual, bool initially_set, const ShmAccess& access,
                 SharedMemory* segment, NamedEventBlock** block) {
  const std::string segment_name = NamedEvent::SegmentName(name);
  Status st = SharedMemory::Open(
      segment_name, sizeof(NamedEventBlock), mode, segment,
      [manual, initially_set](u8* data, size_t) {
        auto* b = reinterpret_cast<NamedEventBlock*>(data);
        b->manual = manual ? 1 : 0;
        b->state = initially_set ? 1 : 0;
        Word(b->magic).store(NamedEvent::kMagic, std::memory_order_release);
      },
      access);
  if (!st.ok()) return st;
  auto* b = reinterpret_cast<NamedEventBlock*>(segment->data());
  if (Word(b->magic).load(std::memory_order_acquire) != NamedEvent::kMagic || b->manual > 1) {
    segment->Close();
    return Status::Error("not an event: " + segment_name);
  }
  *block = b;
  return Status::Ok();
}

}  // namespace

std::string NamedEvent::SegmentName(std::string_view name) { return std::string(name) + ".evt"; }

Status NamedEvent::Create(std::string_view name, bool manual_reset, bool initially_set, NamedEvent* out,
                          const ShmAccess& access) {
  NamedEvent ev;
  Status st = OpenBlock(name, ShmMode::kOpenOrCreate, manual_reset, initially_set, access, &ev.segment_, &ev.block_);
  if (st.ok()) *out = std::move(ev);
  return st;
}

Status NamedEvent::OpenExisting(std::string_view name, NamedEvent* out) {
  NamedEvent ev;
  Status st = OpenBlock(name, ShmMode::kOpenExisting, false, false, ShmAccess(), &ev.segment_, &ev.block_);
  if (st.ok()) *out = std::move(ev);
  return st;
}

Status NamedEvent::Unlink(std::string_view name) { return SharedMemory::Unlink(SegmentName(name)); }

bool NamedEvent::manual_reset() const { return block_ != nullptr && Word(block_->manual).load() != 0; }


// The wakers read the block pointer once: each atomic step would make the compiler read the member again.
void NamedEvent::Set() {
  NamedEventBlock* const b = block_;
  if (b == nullptr) return;
  NoteWaker(b);
  Word(b->state).store(1, std::memory_order_release);
  Word(b->generation).fetch_add(1, std::memory_order_seq_cst);
  if (HandsToSleeper(b)) FutexWake(&b->generation, Word(b->manual).load() != 0 ? INT32_MAX : 1);
}

void NamedEvent::Reset() {
  // A reset of an event that is not set writes nothing: the word shares its line with the generation
  // that every waker moves and every waiter polls, and a request's client resets the reply event each time.
  if (block_ != nullptr && Word(block_->state).load(std::memory_order_relaxed) != 0) {
    Word(block_->state).store(0, std::memory_order_release);
  }
}

void NamedEvent::Pulse() { PulseFor(0); }

void NamedEvent::PulseOne() {
  NamedEventBlock* const b = block_;
  if (b == nullptr) return;
  if (Word(b->manual).load() == 0) return Pulse();  // an auto-reset pulse releases one waiter anyway
  NoteWaker(b);
  Word(b->state).store(0, std::memory_order_release);
  Word(b->pulse_ticket).store(KeyBits(0), std::memory_order_release);
  Word(b->generation).fetch_add(1, std::memory_order_seq_cst);
  // A looker that has not yet slept sees the generation move and finds the work: this pulse is its,
  // and the hint is used up, so that the next pulse wakes a sleeper for the next piece of work.
  u32 until = Word(b->look_until).load(std::memory_order_seq_cst);
  if (until != 0) {
    const i32 left = static_cast<i32>(until - TickCountMs());
    if (left >= 0 && left <= static_cast<i32>(kLookMs) &&
        Word(b->look_until).compare_exchange_strong(until, 0, std::memory_order_seq_cst)) {
      return;
    }
  }
  if (HandsToSleeper(b)) FutexWake(&b->generation, 1);
}

namespace {

// The tick a look that begins now lasts until (never 0, which means "no look").
u32 LookUntil() {
  const u32 until = TickCountMs() + kLookMs;
  return until != 0 ? until : 1;
}

void SetLookUntil(NamedEventBlock* block, u32 until) {
  if (Word(block->look_until).load(std::memory_order_relaxed) != until) {
    Word(block->look_until).store(until, std::memory_order_seq_cst);
  }
}

void EndLookOn(NamedEventBlock* block) {
  if (Word(block->look_until).load(std::memory_order_relaxed) != 0) {
    Word(block->look_until).store(0, std::memory_order_seq_cst);
  }
}

}  // namespace

void NamedEvent::BeginLook() {
  if (block_ != nullptr) SetLookUntil(block_, LookUntil());
}

void NamedEvent::BeginLookOnEach(NamedEvent* const* events, int count) {
  u32 until = 0;
  for (int i = 0; i < count; ++i) {
    if (events[i] == nullptr || events[i]->block_ == nullptr) continue;
    if (until == 0) until = LookUntil();
    SetLookUntil(events[i]->block_, until);
  }
}

void NamedEvent::BeginLookOnEach(NamedEvent* const* events, int count, u32* snapshots) {
  if (count <= 0) return;
  const u32 until = LookUntil();
  for (int i = 0; i < count; ++i) {
    NamedEventBlock* b = events[i] != nullptr ? events[i]->block_ : nullptr;
    if (b == nullptr) {
      snapshots[i] = 0;
      continue;
    }
    SetLookUntil(b, until);
    snapshots[i] = Word(b->generation).load(std::memory_order_acquire);
  }
}

void NamedEvent::EndLook() {
  if (block_ != nullptr) EndLookOn(block_);
}

void NamedEvent::PulseFor(u32 key) {
  NamedEventBlock* const b = block_;
  if (b == nullptr) return;
  NoteWaker(b);
  if (Word(b->manual).load() != 0) {
    Word(b->state).store(0, std::memory_order_release);
    // For waiters still polling: whose key this pulse is for (the bits are in place before the move).
    const u32 bits = KeyBits(key);
    Word(b->pulse_ticket).store(bits, std::memory_order_release);
    Word(b->generation).fetch_add(1, std::memory_order_seq_cst);
    if (!HasSleepers(b)) return;
    if (key == 0) {
      FutexWake(&b->generation, INT32_MAX);
    } else {
      FutexWakeBits(&b->generation, INT32_MAX, bits);
    }
    return;
  }
  // The ticket is in place before the generation moves, so a waiter that sees the move finds it.
  u32 next = Word(b->generation).load(std::memory_order_acquire) + 1;
  if (next == 0) next = 1;  // 0 means "no ticket"
  Word(b->pulse_ticket).store(next, std::memory_order_release);
  Word(b->generation).fetch_add(1, std::memory_order_seq_cst);
  if (HasSleepers(b)) FutexWake(&b->generation, 1);
}

u32 NamedEvent::Snapshot() const {
  return block_ != nullptr ? Word(block_->generation).load(std::memory_order_acquire) : 0;
}

bool NamedEvent::Wait(u32 timeout_ms) { return WaitSince(Snapshot(), timeout_ms); }

bool NamedEvent::WaitSince(u32 snapshot, u32 timeout_ms) {
  if (block_ == nullptr) return false;
  if (Unpolled()) return WaitOneUnpolled(block_, snapshot, timeout_ms, 0);
  NamedEventBlock* blocks[1] = {block_};
  u32 snapshots[1] = {snapshot};
  return WaitOn(blocks, snapshots, 1, timeout_ms) == 0;
}

bool NamedEvent::WaitSinceFor(u32 snapshot, u32 timeout_ms, u32 key) {
  if (block_ == nullptr) return false;
  if (Unpolled()) return WaitOneUnpolled(block_, snapshot, timeout_ms, key);
  NamedEventBlock* blocks[1] = {block_};
  u32 snapshots[1] = {snapshot};
  return WaitOn(blocks, snapshots, 1, timeout_ms, key) == 0;
}

int NamedEvent::WaitAny(NamedEvent* const* events, int count, u32 timeout_ms) {
  if (events == nullptr || count < 1 || count > kMaxWaitAny) return -2;
  NamedEventBlock* blocks[kMaxWaitAny];
  u32 snapshots[kMaxWaitAny];
  for (int i = 0; i < count; ++i) {
    if (events[i] == nullptr || events[i]->block_ == nullptr) return -2;
    blocks[i] = events[i]->block_;
    snapshots[i] = events[i]->Snapshot();
  }
  return WaitOn(blocks, snapshots, count, timeout_ms);
}

int NamedEvent::WaitAnySince(NamedEvent* const* events, const u32* snapshots, int count, u32 timeout_ms) {
  if (events == nullptr || snapshots == nullptr || count < 1 || count > kMaxWaitAny) return -2;
  NamedEventBlock* blocks[kMaxWaitAny];
  u32 seen[kMaxWaitAny];
  for (int i = 0; i < count; ++i) {
    if (events[i] == nullptr || events[i]->block_ == nullptr) return -2;
    blocks[i] = events[i]->block_;
    seen[i] = snapshots[i];
  }
  return WaitOn(blocks, seen, count, timeout_ms);
}

void NamedEvent::SetSpinNanoseconds(u64 ns) { g_spin_ns.store(ns, std::memory_order_relaxed); }

u64 NamedEvent::SpinNanoseconds() {
  u64 ns = g_spin_ns.load(std::memory_order_relaxed);
  if (ns == ~u64{0}) {
    ns = UsableProcessors() > 1 ? kDefaultSpinNs : 0u;
    g_spin_ns.store(ns, std::memory_order_relaxed);
  }
  return ns;
}

}  // namespace plat
