// RSLockSystem2: a scoped lock on a 64-bit word in memory shared by several processes. The word is 0
// when free and otherwise holds the owner value: process id in the low half, thread id in the high half.
// A thread therefore sees that it already holds the word (the inner of two nested objects only marks
// "already ours"), and anybody can check whether the holder's process still runs.
//
// The word must be 8-aligned: a lock on a word that is not is refused (debug builds assert; otherwise it
// is never held). Owner words at 4 mod 8 are taken with RSLockTidWord. All processes sharing a word must live in one pid namespace.
#pragma once

#include "platform/types.h"

namespace lw::foundation {

class RSLockSystem2 {
 public:
  static constexpr u32 kAlreadyOurs = 1u << 0;
  static constexpr u32 kAcquired = 1u << 1;
  // Mode bit of ReleaseIfOwnerDead: clear the word without asking about the owner.
  static constexpr u32 kForce = 1u << 1;

  // Records the word and this thread's owner value. With wait != 0, acquires without time limit: a
  // first batch of 150,000 attempts with the processor's pause hint, then batches after sleeps of 1 ms
  // (104 batches of 1000), 10 ms (up to batch 3000, 1000 each) and 2000 ms (10 attempts each).
  RSLockSystem2(u64* word, i32 wait);
  // Frees the word when this object put its owner value there (and no outer holder of this thread did).
  ~RSLockSystem2();

  RSLockSystem2(const RSLockSystem2&) = delete;
  RSLockSystem2& operator=(const RSLockSystem2&) = delete;

  // 1 at once when already held by this object; otherwise up to `tries` attempts (at least one)
  // without sleeping: 1 when held, 0 when not.
  i32 TryLock(i32 tries);

  // 1 while this object holds the word (put there by it, or found already ours).
  i32 IsHeld() const { return (flags_ & (kAlreadyOurs | kAcquired)) != 0 ? 1 : 0; }

  // Gives the word back when this object took it; an inner object leaves it to the outer holder.
  void Unlock();

  // Frees a word whose holder process has ended. Without kForce: 0 for a null word, 1 when the word is
  // free or its holder still runs (or another thread changed the word meanwhile), 2 when this call
  // cleared the word of an ended holder. With kForce the word is cleared unconditionally (2).
  // The clearing is a compare-and-swap against the dead owner's value, so a lock taken meanwhile by a
  // live process is never cleared.
  i32 ReleaseIfOwnerDead(u32 mode);

  u64 owner() const { return owner_; }
  u32 flags() const { return flags_; }

  // This thread's owner value.
  static u64 CurrentOwnerValue();

 private:
  // One attempt: 1 held, 0 not.
  bool Attempt();

  u64* word_;
  u64 owner_;
  u32 flags_ = 0;
};

}  // namespace lw::foundation
