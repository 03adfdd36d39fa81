#include "exchange/ring/mapped_rings.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

namespace lw::exchange {
namespace {

using internal::RingPages;

// The owner of what this process knows of the rings of one mapped view.
class MappedRings {
 public:
  MappedRings(u8* begin, size_t bytes, const Ring* rings, size_t count) : begin_(begin), bytes_(bytes) {
    slots_.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      const Ring& ring = rings[i];
      std::unique_ptr<RingPages> pages;
      if (ring.valid() && ring.size() >= internal::kRingPrefaultStretch) {
        pages = std::make_unique<RingPages>(ring.data(), ring.size());
      }
      slots_.push_back(Slot{ring, std::move(pages)});
    }
  }

  u8* begin() const { return begin_; }
  size_t bytes() const { return bytes_; }
  const Ring* Kept(size_t index) const { return index < slots_.size() ? &slots_[index].ring : nullptr; }
  RingPages* PagesOf(const u8* data, u32 size) const {
    for (const Slot& s : slots_) {
      if (s.pages != nullptr && s.pages->data() == data && s.pages->size() == size) return s.pages.get();
    }
    return nullptr;
  }

 private:
  struct Slot {
    Ring ring;
    std::unique_ptr<RingPages> pages;
  };
  u8* const begin_;
  const size_t bytes_;
  std::vector<Slot> slots_;
};

struct Owners {
  std::mutex lock;
  std::vector<std::unique_ptr<MappedRings>> list;
};

Owners& TheOwners() {
  static Owners* owners = new Owners;  // never destroyed: a thread may still look at it as the process ends
  return *owners;
}

// Moves on whenever an owner comes or goes (under the owners' lock): a thread believes what it found
// only under the count it found it under.
std::atomic<u64> g_owners_changed{1};

struct OwnerSeen {
  u64 changed = 0;
  const u8* begin = nullptr;
  const MappedRings* owner = nullptr;
};
thread_local OwnerSeen t_owner;

// A thread mostly appends to one ring and reads another. The list holds answers found under one count
// of owners that came or went, and is emptied when the count moves on.
constexpr u32 kPagesSeen = 4;
struct PagesSeen {
  const u8* data = nullptr;
  u32 size = 0;
  RingPages* pages = nullptr;  // null: no owner keeps the ring
};
struct PagesSeenList {
  u64 changed = 0;
  u32 next = 0;
  PagesSeen seen[kPagesSeen];
};
thread_local PagesSeenList t_pages;

}  // namespace

void KeepMappedRings(u8* begin, size_t bytes, const Ring* rings, size_t count) {
  auto owner = std::make_unique<MappedRings>(begin, bytes, rings, count);
  std::unique_ptr<MappedRings> replaced;
  {
    Owners& owners = TheOwners();
    std::lock_guard<std::mutex> hold(owners.lock);
    for (std::unique_ptr<MappedRings>& o : owners.list) {
      if (o->begin() == owner->begin()) {
        replaced = std::move(o);
        o = std::move(owner);
        break;
      }
    }
    if (owner != nullptr) owners.list.push_back(std::move(owner));
    g_owners_changed.fetch_add(1, std::memory_order_acq_rel);
  }
}

void DropMappedRings(const u8* begin) {
  std::unique_ptr<MappedRings> gone;
  {
    Owners& owners = TheOwners();
    std::lock_guard<std::mutex> hold(owners.lock);
    auto it = std::find_if(owners.list.begin(), owners.list.end(),
                           [&](const std::unique_ptr<MappedRings>& o) { return o->begin() == begin; });
    if (it == owners.list.end()) return;
    gone = std::move(*it);
    owners.list.erase(it);
    g_owners_changed.fetch_add(1, std::memory_order_acq_rel);
  }
}

namespace {

// The looks at the list of owners, out of line: a thread mostly finds its answer in what it kept.
[[gnu::noinline]] const MappedRings* LookUpOwner(const u8* begin) {
  Owners& owners = TheOwners();
  std::lock_guard<std::mutex> hold(owners.lock);
  const MappedRings* found = nullptr;
  for (const std::unique_ptr<MappedRings>& o : owners.list) {
    if (o->begin() == begin) found = o.get();
  }
  t_owner = OwnerSeen{g_owners_changed.load(std::memory_order_relaxed), begin, found};
  return found;
}

[[gnu::noinline]] const Ring* KeptRingLookedUp(const u8* begin, size_t index) {
  const MappedRings* owner = LookUpOwner(begin);
  return owner != nullptr ? owner->Kept(index) : nullptr;
}

[[gnu::noinline]] RingPages* LookUpPages(const u8* data, u32 size) {
  Owners& owners = TheOwners();
  std::lock_guard<std::mutex> hold(owners.lock);
  RingPages* found = nullptr;
  for (const std::unique_ptr<MappedRings>& o : owners.list) {
    if (data < o->begin() || data >= o->begin() + o->bytes()) continue;
    found = o->PagesOf(data, size);
    if (found != nullptr) break;
  }
  PagesSeenList& list = t_pages;
  const u64 changed = g_owners_changed.load(std::memory_order_relaxed);
  if (list.changed != changed) list = PagesSeenList{changed, 0, {}};
  list.seen[list.next] = PagesSeen{data, size, found};
  list.next = (list.next + 1) % kPagesSeen;
  return found;
}

}  // namespace

const Ring* KeptMappedRing(const u8* begin, size_t index) {
  const OwnerSeen& seen = t_owner;
  if (seen.changed != g_owners_changed.load(std::memory_order_acquire) || seen.begin != begin) [[unlikely]] {
    return KeptRingLookedUp(begin, index);
  }
  return seen.owner != nullptr ? seen.owner->Kept(index) : nullptr;
}

namespace internal {

RingPages* PagesOfRing(const u8* data, u32 size) {
  const PagesSeenList& list = t_pages;
  if (list.changed == g_owners_changed.load(std::memory_order_acquire)) {
    for (const PagesSeen& s : list.seen) {
      if (s.data == data && s.size == size) return s.pages;
    }
  }
  return LookUpPages(data, size);
}

}  // namespace internal
}  // namespace lw::exchange
