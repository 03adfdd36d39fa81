#include "exchange/billboard/address_tokens.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <type_traits>

namespace lw::exchange {
namespace {

// The live tokens in an open-addressed table: tokens are given in sequence, so a token's own low bits
// spread them over the slots, and a request's register and release (one pair for every request a
// process makes) cost a probe or two each, with no allocation. Slot token 0 is empty. The table doubles
// at half full and never shrinks: it holds at most twice the most tokens that lived at one time.
struct Slot {
  u32 token = 0;
  const void* object = nullptr;
};

// The table's lock. It is held for a probe or two (a growth, which allocates, comes once per doubling),
// twice for every request a process makes, so taking it is one exchange and letting it go one store: a
// waiter spins with pause hints while it is held and yields its processor only after a long spin, when
// the holder has most likely lost its own.
class TableLock {
 public:
  void lock() {
    while (held_.exchange(true, std::memory_order_acquire)) {
      for (u32 spins = 0; held_.load(std::memory_order_relaxed); ++spins) {
        if (spins >= kSpinsBeforeYield) {
          std::this_thread::yield();
          spins = 0;
        }
        Pause();
      }
    }
  }
  void unlock() { held_.store(false, std::memory_order_release); }

 private:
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

  // The slot holding token, or the empty slot where the probe for it ended.
  size_t Probe(u32 token) const {
    size_t i = token & Mask();
    while (slots[i].token != 0 && slots[i].token != token) i = (i + 1) & Mask();
    return i;
  }

  void Grow() {
    Slot* const grown = new Slot[slot_count * 2];  // throws, the table as it was, when none can be had
    Slot* const old = slots;
    const size_t old_count = slot_count;
    slots = grown;
    slot_count = old_count * 2;
    for (size_t i = 0; i < old_count; ++i) {
      if (old[i].token != 0) slots[Probe(old[i].token)] = old[i];
    }
    if (old != g_first_slots) delete[] old;
  }

  // Empties slot i and moves back every later entry of its run whose probe would otherwise pass the
  // hole without reaching it.
  void Remove(size_t i) {
    size_t hole = i;
    for (size_t j = (i + 1) & Mask(); slots[j].token != 0; j = (j + 1) & Mask()) {
      const size_t home = slots[j].token & Mask();
      // Entry j may fill the hole when its home does not lie in the cyclic range (hole, j].
      const bool home_after_hole = hole <= j ? (home > hole && home <= j) : (home > hole || home <= j);
      if (!home_after_hole) {
        slots[hole] = slots[j];
        hole = j;
      }
    }
    slots[hole] = Slot();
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
  for (;;) {
    // The next token after the last one given that is not live (after the count wraps), never 0.
    const u32 token = ++r.next;
    if (token == 0) continue;
    Slot& s = r.slots[r.Probe(token)];
    if (s.token == token) continue;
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
  const Slot& s = r.slots[r.Probe(token)];
  return s.token == token ? s.object : nullptr;
}

void ReleaseAddressToken(u32 token) {
  if (token == 0) return;
  Registry& r = Tokens();
  std::lock_guard<TableLock> hold(r.lock);
  const size_t i = r.Probe(token);
  if (r.slots[i].token != token) return;
  r.Remove(i);
  --r.live;
}

}  // namespace lw::exchange
