// RSLockTidWord: the cross-process lock on a 64-bit owner word that is only 4-aligned (a layout shared
// with other processes puts it at 4 mod 8, where a 64-bit compare-and-swap could cross a cache line,
// which the kernel traps or throttles as a split lock).
//
// The lock is taken with a 32-bit compare-and-swap on the word's first half, 0 -> the owner's thread
// id (unique on the machine, and enough to find the owner for the dead-owner check); once held, the
// owner writes its process id into the second half. The second half means something only while the
// first is non-zero. Both halves are 4-aligned 32-bit words, so no access crosses a cache line.
//
// Behaves like RSLockSystem2: the waiting constructor passes at once when this thread owns the word
// already (the inner object then leaves the release to the outer one) and otherwise waits by the lock
// schedule without end; TryLock makes a bounded number of attempts. Like every lock of the library it
// fences after taking the word and before freeing it.
#pragma once

#include "platform/types.h"

namespace lw::foundation {

class RSLockTidWord {
 public:
  // The full fence after taking the word and before freeing it. kPlatform: the platform's lock fence
  // (mfence on x86 when the feature word reports SSE2). kLanguage: the language's sequentially
  // consistent fence, the same order for ordinary memory; on x86 a locked or to the stack, which does not
  // wait for the loads and prefetches in flight as mfence does: for a lock taken on every record of a
  // stream, where mfence costs more than the rest of the hold.
  enum class Fence : u8 { kPlatform, kLanguage };

  // `word`: the owner word (8 bytes, 4-aligned; a word that is not is refused: never held).
  RSLockTidWord(void* word, i32 wait, Fence fence);
  // With the platform's fence (the constructor programs built against earlier versions call).
  RSLockTidWord(void* word, i32 wait);
  ~RSLockTidWord() { Unlock(); }

  RSLockTidWord(const RSLockTidWord&) = delete;
  RSLockTidWord& operator=(const RSLockTidWord&) = delete;

  // 1 when held (already, or within `tries` attempts without sleeping; at least one), else 0.
  i32 TryLock(i32 tries);
  i32 IsHeld() const { return (already_ours_ || acquired_) ? 1 : 0; }
  // Gives the word back when this object took it.
  void Unlock();

  // Frees a word whose owner thread has ended: 0 for a refused word, 1 when free or the owner lives
  // (or the word changed meanwhile), 2 when this call cleared it. Only the dead owner's value is
  // cleared, so a lock taken meanwhile by a live thread stays.
  i32 ReleaseIfOwnerDead();

  // The thread id in the word's first half (0: free) and the process id in its second half.
  static u32 OwnerThread(const void* word);
  static u32 OwnerProcess(const void* word);

 private:
  bool Attempt();
  void LockFence() const;

  u32* tid_half_ = nullptr;
  u32* pid_half_ = nullptr;
  u32 tid_ = 0;
  bool already_ours_ = false;
  bool acquired_ = false;
  Fence fence_ = Fence::kPlatform;
};

}  // namespace lw::foundation
