// RSLock: a scoped lock on one address-wide word inside one process. The word is 0 when free and
// holds the address of the holding RSLock object otherwise. There is no queue and no kernel object: a
// waiter sleeps 1 ms between attempts, so it suits short critical sections with little contention.
//
// Not recursive: the owner is the lock object, not the thread. A thread that locks a word it already
// holds through another RSLock waits for ever (debug builds abort on it instead).
//
// The word is any naturally aligned uintptr_t owned by the structure it guards:
//   uintptr_t lock_word_ = 0;
//   { RSLock lock(&lock_word_); ...critical section... }
#pragma once

#include <atomic>

#include "foundation/system/rsplatform.h"
#include "platform/types.h"

namespace lw::foundation {

using RSLockWord = uintptr_t;

class RSLock {
 public:
  // Tag for the second constructor form, which takes its word into the alternate field.
  struct AltWord {};
  static constexpr AltWord kAltWord{};

  // Takes `word` (null: holds nothing) and waits until this object holds it.
  explicit RSLock(RSLockWord* word) : primary_(word) {
    if (word != nullptr) SpinAcquire();
  }
  // The same on the alternate field.
  RSLock(AltWord, RSLockWord* word) : alternate_(word) {
    if (word != nullptr) AcquireLoop(word);
  }
  // An object that holds nothing yet (for Lock / TryLock later).
  RSLock() = default;

  ~RSLock() {
    ReleaseWord();
    RSPlatformLockFence();
  }

  RSLock(const RSLock&) = delete;
  RSLock& operator=(const RSLock&) = delete;

  // Waits without limit until this object holds the primary word; then the fence.
  void SpinAcquire() {
    if (primary_ != nullptr) AcquireLoop(primary_);
  }

  // Like SpinAcquire with a budget of 1000 charged 15 per failed attempt: at most 67 attempts and 66
  // sleeps of 1 ms. Returns whether the word is held (the fence follows only on success).
  bool TimedAcquire();

  // Releases whatever is held, then takes the new word into the primary (alternate) field and waits
  // until it is held. A null word leaves the object empty.
  void Lock(RSLockWord* word);
  void LockAlt(RSLockWord* word);

  // Releases whatever is held, then makes one attempt on the new word. 1 when held (fence follows);
  // 0 for a null word or one held by another object (the object still names the word but releasing
  // it then changes nothing).
  i32 TryLock(RSLockWord* word);
  i32 TryLockAlt(RSLockWord* word);

  // Releases whatever is held, clears both fields, fence.
  void Release();

  // Whether this object holds its word now.
  bool IsHeld() const {
    RSLockWord* w = primary_ != nullptr ? primary_ : alternate_;
    return w != nullptr && std::atomic_ref<RSLockWord>(*w).load(std::memory_order_acquire) == Self();
  }

 private:
  RSLockWord Self() const { return reinterpret_cast<RSLockWord>(this); }

  // One attempt: compare-and-swap 0 -> this, then read the word back.
  bool TryOnce(RSLockWord* word) const {
    std::atomic_ref<RSLockWord> ref(*word);
    RSLockWord expected = 0;
    ref.compare_exchange_strong(expected, Self(), std::memory_order_acq_rel, std::memory_order_acquire);
    return ref.load(std::memory_order_acquire) == Self();
  }

  void AcquireLoop(RSLockWord* word) {
    if (!TryOnce(word)) SlowAcquire(word);
#ifndef NDEBUG
    NoteHeld(word, Self());
#endif
    RSPlatformLockFence();
  }
  void SlowAcquire(RSLockWord* word);

  // Every release: free the word only when this object holds it.
  void ReleaseWord() {
    RSLockWord* w = primary_ != nullptr ? primary_ : alternate_;
    if (w == nullptr) return;
    RSLockWord expected = Self();
    if (std::atomic_ref<RSLockWord>(*w).compare_exchange_strong(expected, 0, std::memory_order_acq_rel,
                                                                std::memory_order_relaxed)) {
#ifndef NDEBUG
      NoteReleased(w, Self());
#endif
    }
  }

  // Debug builds keep the words each thread holds, so that a nested lock on a held word (which would
  // wait for ever) aborts with a message instead; in other builds these do nothing. They are always
  // defined, and the inline code above calls them only without NDEBUG, so a program built with or
  // without NDEBUG links against a library built either way.
  static void NoteHeld(RSLockWord* word, RSLockWord holder);
  static void NoteReleased(RSLockWord* word, RSLockWord holder);
  static void CheckNotHeldByThisThread(RSLockWord* word);

  RSLockWord* primary_ = nullptr;
  RSLockWord* alternate_ = nullptr;
};

}  // namespace lw::foundation
