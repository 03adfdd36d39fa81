#include "exchange/billboard/address_tokens.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <type_traits>

namespace lw::exchange {
namespace {

// The live tokens in a table where each lives in its home slot, its low bits: a token whose home is taken
// is skipped when tokens are given (they are given in sequence, never reused, so skipping one costs
// nothing), and a request's register and release (one pair for every request a process makes) cost one
// slot each, with no probe, no run to mend on release and no allocation. Slot token 0 is empty. The table
// doubles at half full and never shrinks: it holds at most twice the most tokens that lived at one time.
// Tokens with different homes keep different homes in the doubled table, so growth moves each one
// straight to its new home.
struct Slot {
  u32 token = 0;
  const void* object = nullptr;
};

// The table's lock. It is held for a slot's look (a growth, which allocates, comes once per doubling),
// twice for every request a process makes, so taking it is one exchange and letting it go one store: a
// waiter spins with pause hints while it is held and yields its processor only after a long spin, when
// the holder has most likely lost its own.
class TableLock {
 public:
  void lock() {
    if (held_.exchange(true, std::memory_order_acquire)) [[unlikely]] WaitAndTake();
  }
  void unlock() { held_.store(false, std::memory_order_release); }

 private:
  // Apart, so that an uncontended take keeps no registers for the spin.
  [[gnu::noinline]] void WaitAndTake() {
    do {
      for (u32 spins = 0; held_.load(std::memory_order_relaxed); ++spins) {
        if (spins >= kSpinsBeforeYield) {
          std::this_thread::yield();
          spins = 0;
        }
        Pause();
      }
    } while (held_.exchange(true, std::memory_order_acquire));
  }
  static constexpr u32 kSpinsBeforeYield = 1000;
  static void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  std::atomic<bool> held_{false};
};

// The table starts in a static block, so that the registry is a constant-initialised, trivially
// destructible object: usable from any static constructor or destructor, with no guard to pass on each
// call. A grown table's old block is freed unless it is that static one.
constexpr size_t kFirstSlots = 64;
Slot g_first_slots[kFirstSlots];

struct Registry {
  TableLock lock;
  u32 next = 0;
  size_t live = 0;
  Slot* slots = g_first_slots;
  size_t slot_count = kFirstSlots;

  size_t Mask() const { return slot_count - 1; }
  Slot& Home(u32 token) const { return slots[token & Mask()]; }

  // Apart, as the lock's wait: it comes once per doubling.
  [[gnu::noinline]] void Grow() {
    Slot* const grown = new Slot[slot_count * 2];  // throws, the table as it was, when none can be had
    Slot* const old = slots;
    const size_t old_count = slot_count;
    slots = grown;
    slot_count = old_count * 2;
    for (size_t i = 0; i < old_count; ++i) {
      if (old[i].token != 0) Home(old[i].token) = old[i];
    }
    if (old != g_first_slots) delete[] old;
  }
};

constinit Registry g_registry;
static_assert(std::is_trivially_destructible_v<Registry>);

Registry& Tokens() { return g_registry; }

}  // namespace

u32 RegisterAddressToken(const void* object) {
  Registry& r = Tokens();
  std::lock_guard<TableLock> hold(r.lock);
  if ((r.live + 1) * 2 > r.slot_count) r.Grow();
  // The next token after the last one given whose home is free (after the count wraps, one that is still
  // live has its home taken), never 0. At most half the slots are taken, and consecutive tokens have
  // different homes, so one is found within a table's length.
  for (;;) {
    const u32 token = ++r.next;
    Slot& s = r.Home(token);
    if (token == 0 || s.token != 0) continue;
    s.token = token;
    s.object = object;
    ++r.live;
    return token;
  }
}

const void* LookupAddressToken(u32 token) {
  if (token == 0) return nullptr;
  Registry& r = Tokens();
  std::lock_guard<TableLock> hold(r.lock);
  const Slot& s = r.Home(token);
  return s.token == token ? s.object : nullptr;
}

void ReleaseAddressToken(u32 token) {
  if (token == 0) return;
  Registry& r = Tokens();
  std::lock_guard<TableLock> hold(r.lock);
  Slot& s = r.Home(token);
  if (s.token != token) return;
  s = Slot();
  --r.live;
}

}  // namespace lw::exchange
