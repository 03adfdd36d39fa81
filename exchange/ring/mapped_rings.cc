#include "exchange/ring/mapped_rings.h"
#include "exchange/ring/mapped_rings_internal.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace lw::exchange {
namespace internal {
// Moved on under the owners' lock.
std::atomic<u64> g_mapped_rings_changed{1};
}  // namespace internal

namespace {

using internal::RingPages;

// The owner of what this process knows of the rings of one mapped view.
class MappedRings {
 public:
  MappedRings(u8* begin, size_t bytes, const Ring* rings, size_t count)
      : begin_(begin), bytes_(bytes), rings_(rings, rings + count) {
    pages_.reserve(count);
    for (const Ring& ring : rings_) {
      std::unique_ptr<RingPages> pages;
      if (ring.valid() && ring.size() >= internal::kRingPrefaultStretch) {
        pages = std::make_unique<RingPages>(ring.data(), ring.size());
      }
      pages_.push_back(std::move(pages));
    }
  }

  u8* begin() const { return begin_; }
  size_t bytes() const { return bytes_; }
  // The views in slot order, one run, so that a thread can keep where it starts and how many there are.
  const Ring* rings() const { return rings_.data(); }
  size_t count() const { return rings_.size(); }
  RingPages* PagesOf(const u8* data, u32 size) const {
    for (const std::unique_ptr<RingPages>& p : pages_) {
      if (p != nullptr && p->data() == data && p->size() == size) return p.get();
    }
    return nullptr;
  }

 private:
  u8* const begin_;
  const size_t bytes_;
  const std::vector<Ring> rings_;
  std::vector<std::unique_ptr<RingPages>> pages_;  // by slot; null for a ring not entered ahead
};

struct Owners {
  std::mutex lock;
  std::vector<std::unique_ptr<MappedRings>> list;
};

Owners& TheOwners() {
  static Owners* owners = new Owners;  // never destroyed: a thread may still look at it as the process ends
  return *owners;
}

// The views of the owner found (none: no owner keeps the mapping).
struct OwnerSeen {
  u64 changed = 0;
  const u8* begin = nullptr;
  const Ring* rings = nullptr;
  size_t count = 0;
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
    internal::g_mapped_rings_changed.fetch_add(1, std::memory_order_acq_rel);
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
    internal::g_mapped_rings_changed.fetch_add(1, std::memory_order_acq_rel);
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
  t_owner = OwnerSeen{internal::g_mapped_rings_changed.load(std::memory_order_relaxed), begin,
                      found != nullptr ? found->rings() : nullptr, found != nullptr ? found->count() : 0};
  return found;
}

[[gnu::noinline]] const Ring* KeptRingLookedUp(const u8* begin, size_t index) {
  const MappedRings* owner = LookUpOwner(begin);
  return owner != nullptr && index < owner->count() ? owner->rings() + index : nullptr;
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
  const u64 changed = internal::g_mapped_rings_changed.load(std::memory_order_relaxed);
  if (list.changed != changed) list = PagesSeenList{changed, 0, {}};
  list.seen[list.next] = PagesSeen{data, size, found};
  list.next = (list.next + 1) % kPagesSeen;
  return found;
}

}  // namespace

const Ring* KeptMappedRing(const u8* begin, size_t index) {
  const OwnerSeen& seen = t_owner;
  if (seen.changed == internal::MappedRingsChanged() && seen.begin == begin) [[likely]] {
    return index < seen.count ? seen.rings + index : nullptr;
  }
  return KeptRingLookedUp(begin, index);
}

namespace internal {

RingPages* PagesOfRing(const u8* data, u32 size) {
  const PagesSeenList& list = t_pages;
  if (list.changed == internal::MappedRingsChanged()) [[likely]] {
#pragma GCC unroll 4
    for (const PagesSeen& s : list.seen) {
      if (s.data == data && s.size == size) return s.pages;
    }
  }
  return LookUpPages(data, size);
}

}  // namespace internal
}  // namespace lw::exchange
