// Events on futex words, between threads and between processes.
//
// FutexEvent: an event word in memory the caller places (a member, or an anonymous shared mapping that
// forked children share). Auto-reset: a Set releases one waiter and is consumed by it. Manual-reset:
// stays set until Reset.
//
// NamedEvent: the stand-in for named events, one small named segment per event (the segment name is the
// event name with ".evt" after it; the shared-memory layer adds the instance prefix). Besides Set and
// Reset it has Pulse, which releases only the threads already waiting (all of them for a manual-reset
// event, one for an auto-reset event) and leaves the event unset, waits on several events at once, and
// snapshot waits: a reader takes Snapshot() before it looks for work (a ring read, say) and, finding
// none, waits with WaitSince(snapshot); a Set or Pulse that came between the two is not lost.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/futex.h"
#include "platform/shared_memory.h"
#include "platform/status.h"
#include "platform/types.h"

namespace plat {

class FutexEvent {
 public:
  static constexpr u32 kInfinite = kFutexInfinite;

  explicit FutexEvent(bool manual_reset = false, bool initially_set = false)
      : state_(initially_set ? 1u : 0u), manual_(manual_reset ? 1u : 0u) {}
  FutexEvent(const FutexEvent&) = delete;
  FutexEvent& operator=(const FutexEvent&) = delete;

  void Set();
  void Reset();
  // Waits up to `timeout_ms` for the event; true when it was (and, auto-reset, is now consumed).
  bool Wait(u32 timeout_ms);
  bool IsSet() const;

 private:
  alignas(4) u32 state_;
  u32 manual_;
};

// Ends a shared event and unmaps its memory (in this process; a forked child keeps its own mapping).
struct SharedEventDeleter {
  void operator()(FutexEvent* event) const;
};
using SharedEventPtr = std::unique_ptr<FutexEvent, SharedEventDeleter>;

// A new unnamed auto-reset event, not set, in memory that forked children share; null on failure.
SharedEventPtr CreateSharedEvent();

// The words of a named event's segment. Every word is read as untrusted: any process of the user (or
// group) can write it, so no value it holds can make a waiter misbehave beyond waking early.
struct NamedEventBlock {
  u32 magic;
  u32 manual;        // 1 manual-reset, 0 auto-reset
  u32 state;         // 1 set, 0 not set
  u32 generation;    // moves on with every Set and Pulse; the word waiters sleep on
  u32 pulse_ticket;  // auto-reset: the generation of the last Pulse not yet taken by a waiter, else 0;
                     // manual-reset: the wake bits of the last pulse (all for Pulse and PulseOne), which
                     // tell a polling waiter for a key whether the pulse may be for it
  u32 sleepers;      // threads asleep (or about to sleep) on the generation; a Set or Pulse that finds
                     // none makes no system call. Left high by a killed sleeper, it only costs wake calls.
  u32 waker_cpu;     // 1 + the processor of the last Set or Pulse, 0 unknown: a waiter that runs there
                     // steps off to another processor before it polls (its waker would need this one to
                     // answer), or sleeps at once when it cannot
  u32 look_until;    // a looker's hint (BeginLook): the millisecond tick until which a PulseOne need
                     // wake no sleeper, 0 none. Any value only costs or saves one wake.
};
static_assert(sizeof(NamedEventBlock) == 32);

class NamedEvent {
 public:
  static constexpr u32 kInfinite = kFutexInfinite;
  static constexpr int kMaxWaitAny = 5;
  static constexpr u32 kMagic = 0x4C574556u;  // "VEWL"

  NamedEvent() = default;
  // A moved-from object is closed (its block pointer goes with the mapping).
  NamedEvent(NamedEvent&& other) noexcept : block_(other.block_), segment_(std::move(other.segment_)) { other.block_ = nullptr; }
  NamedEvent& operator=(NamedEvent&& other) noexcept {
    if (this != &other) {
      segment_ = std::move(other.segment_);
      block_ = other.block_;
      other.block_ = nullptr;
    }
    return *this;
  }

  // Opens the event, creating it with the given reset kind and initial state when it does not exist (an
  // existing event keeps its kind and state).
  static Status Create(std::string_view name, bool manual_reset, bool initially_set, NamedEvent* out,
                       const ShmAccess& access = ShmAccess());
  // Opens an existing event only. Names read from shared memory or records come here, so that such a
  // name can never make this process create objects.
  static Status OpenExisting(std::string_view name, NamedEvent* out);
  // Removes the event's name (processes that have it open keep it).
  static Status Unlink(std::string_view name);
  // The segment name behind an event name.
  static std::string SegmentName(std::string_view name);

  bool valid() const { return block_ != nullptr; }
  bool manual_reset() const;

  void Set();
  void Reset();
  // Releases the threads waiting now (manual-reset: all; auto-reset: one); later waiters are not
  // released. The event stays unset.
  void Pulse();
  // As Pulse, but of the threads asleep in WaitSinceFor only those waiting for `key` (and the few whose
  // key shares its wake bit) are woken; every other waiter is released as by Pulse. Key 0 is Pulse.
  // The wake bit of a key is bit `key & 31` of the futex's bitset: two keys share it exactly when their
  // low five bits agree. Callers that spread their waiters over the bits (SteerKeyBits, the billboard's
  // address template) rely on that rule; change it and them together.
  void PulseFor(u32 key);
  // As Pulse, but of the threads asleep on the event one is woken (those still polling see it too):
  // for waiters that are interchangeable, any of which takes what the pulse announces.
  void PulseOne();
  // For interchangeable waiters: the caller is about to look for what a PulseOne announces (it took, or
  // will take, its snapshot before looking, so it sees any pulse from now on). The next PulseOne within
  // a millisecond or two then wakes no sleeper, since the looker finds the work; EndLook (work found,
  // or about to sleep) withdraws the hint.
  void BeginLook();
  void EndLook();
  // BeginLook on each of `count` events (closed ones are passed over), the clock read once for all.
  static void BeginLookOnEach(NamedEvent* const* events, int count);
  // As BeginLookOnEach, and each event's Snapshot() into `snapshots` (0 for a closed one) once its look
  // has begun: what a looker that waits when it finds nothing waits from (WaitAnySince).
  static void BeginLookOnEach(NamedEvent* const* events, int count, u32* snapshots);

  // Waits up to `timeout_ms` for the event: true when it was set (auto-reset: and consumed by this
  // waiter) or pulsed while this thread waited.
  bool Wait(u32 timeout_ms);

  // The event's generation now, for WaitSince.
  u32 Snapshot() const;
  // As Wait, but also true at once when the event was set or pulsed after `snapshot` was taken.
  bool WaitSince(u32 snapshot, u32 timeout_ms);
  // As WaitSince, for a waiter that waits for `key`: once asleep, it is woken by Set, Pulse and
  // PulseFor(key), not by a PulseFor of another key (a pulse before it slept still releases it).
  bool WaitSinceFor(u32 snapshot, u32 timeout_ms, u32 key);

  // Waits for any of `count` (1 to kMaxWaitAny) events: the index of the first one found set or
  // pulsed, -1 on time-out, -2 for a bad argument.
  static int WaitAny(NamedEvent* const* events, int count, u32 timeout_ms);
  // As WaitAny, from snapshots the caller took (Snapshot()) before it last looked for work: a Set or
  // Pulse of any of the events since its snapshot ends the wait at once.
  static int WaitAnySince(NamedEvent* const* events, const u32* snapshots, int count, u32 timeout_ms);

  // How long a wait polls the generation word (busy, with pause hints) before it sleeps in the kernel;
  // no poll when the event's last waker ran on the waiter's own processor. A setting of the host program
  // (default 30 microseconds, 0 for a process that may run on one processor only, as its affinity says
  // when it is first read); never read from the environment.
  static void SetSpinNanoseconds(u64 ns);
  static u64 SpinNanoseconds();

 private:
  friend class NamedEventTestAccess;  // the word waiters sleep on (platform/testing)

  NamedEventBlock* block_ = nullptr;
  SharedMemory segment_;
};

}  // namespace plat
