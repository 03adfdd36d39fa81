#include "exchange/stack/stack_walk_lock.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "foundation/shared/jovp_index.h"

namespace lw::exchange {

namespace {

using foundation::JovpIndex;

// The word this module offers for slot 112; the first module to publish wins and all use its word.
// Static storage: the lock is never destroyed, so a walk during exit still finds it.
u32 g_ownWord = 0;
std::atomic<u32*> g_word{nullptr};

u32* LockWord() {
  u32* word = g_word.load(std::memory_order_acquire);
  if (word != nullptr) return word;
  uintptr_t published = JovpIndex::GetSlot(JovpIndex::kSlotStackWalkSemaphore);
  if (published == 0) {
    const uintptr_t mine = reinterpret_cast<uintptr_t>(&g_ownWord);
    const uintptr_t found = JovpIndex::CompareExchangeSlot(JovpIndex::kSlotStackWalkSemaphore, 0, mine);
    published = found == 0 ? mine : found;
    // Without a slot table the lock still serialises the walks of this module.
    if (JovpIndex::View() == nullptr) published = mine;
  }
  word = reinterpret_cast<u32*>(published);
  g_word.store(word, std::memory_order_release);
  return word;
}

u32 ThreadId() { return static_cast<u32>(syscall(SYS_gettid)); }

bool TryTake(u32* word, u32 self) {
  u32 expected = 0;
  return std::atomic_ref<u32>(*word).compare_exchange_strong(expected, self, std::memory_order_acquire);
}

void SleepOneMs() {
  struct timespec t {0, 1000000};
  nanosleep(&t, nullptr);
}

}  // namespace

StackWalkLock::StackWalkLock() {
  u32* word = LockWord();
  const u32 self = ThreadId();
  std::atomic_ref<u32> ref(*word);
  // A walk inside a walk of the same thread (a name asked for while walking) would wait for itself.
  if (ref.load(std::memory_order_relaxed) == self) return;
  for (;;) {
    if (TryTake(word, self)) break;
    const u32 holder = ref.load(std::memory_order_relaxed);
    if (holder != 0) ref.wait(holder, std::memory_order_relaxed);
  }
  held_ = true;
}

StackWalkLock::StackWalkLock(CrashPath) {
  u32* word = LockWord();
  const u32 self = ThreadId();
  std::atomic_ref<u32> ref(*word);
  if (ref.load(std::memory_order_relaxed) == self) return;  // the crash hit a walk of this very thread
  for (u32 waited = 0;; ++waited) {
    if (TryTake(word, self)) {
      held_ = true;
      return;
    }
    if (waited >= kCrashWaitMs) return;
    SleepOneMs();  // polled: a crash handler cannot rely on being woken
  }
}

StackWalkLock::~StackWalkLock() {
  if (!held_) return;
  std::atomic_ref<u32> ref(*g_word.load(std::memory_order_relaxed));
  ref.store(0, std::memory_order_release);
  ref.notify_all();
}

}  // namespace lw::exchange

namespace lw::exchange::testing {

u32 StackWalkLockHolder() { return std::atomic_ref<u32>(*LockWord()).load(std::memory_order_relaxed); }

}  // namespace lw::exchange::testing
