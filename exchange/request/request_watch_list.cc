/*
 * Remembers request headers by pointer, together with a snapshot of their address and identity
 * word. Watch takes or refreshes an entry, and IsWatched compares the snapshot with the header's
 * present bytes, freeing the entry when they differ. Entries sit in a chain of fixed blocks whose
 * first block exists as long as the list. A null header marks a free entry, so the public methods
 * turn null away before searching.
 */
#include "exchange/request/request_watch_list.h"

#include <cstring>

#include "platform/clock.h"

namespace lw::exchange {
namespace {

constexpr u32 kIdentityWordAt = 40;

}  // namespace

RequestWatchList::RequestWatchList() : first_(std::make_unique<Block>()) {}

RequestWatchList::~RequestWatchList() {
  // Unlinked one block at a time: a long chain is not torn down by recursion.
  std::unique_ptr<Block> b = std::move(first_);
  while (b != nullptr) b = std::move(b->next);
}

// Find(nullptr) returns the first free entry, which is how Watch looks for room.
RequestWatchList::Entry* RequestWatchList::Find(const u8* header) const {
  for (Block* b = first_.get(); b != nullptr; b = b->next.get()) {
    for (Entry& e : b->entries) {
      if (e.header == header) return &e;
    }
  }
  return nullptr;
}

void RequestWatchList::Fill(Entry* e, const u8* header, u32 timeout_ms) {
  e->header = header;
  std::memcpy(e->address.words, header + request::kAddressAt, sizeof e->address.words);
  e->identity_word = request::LoadWord(header, kIdentityWordAt);
  // The clock is cut to whole milliseconds first: 5,000,000,000 ns with a timeout of 1000 gives
  // 6000.
  e->expiry_ms = plat::MonotonicNs() / 1000000u + timeout_ms;
}

u32 RequestWatchList::Watch(const u8* header, u32 timeout_ms) {
  if (header == nullptr) return 0;
  Entry* e = Find(header);
  // A free entry is sought only after the header itself, so one header never takes two entries.
  if (e == nullptr) e = Find(nullptr);
  if (e == nullptr) {
    Block* last = first_.get();
    while (last->next != nullptr) last = last->next.get();
    last->next = std::make_unique<Block>();
    e = &last->next->entries[0];
  }
  Fill(e, header, timeout_ms);
  return e->identity_word;
}

i32 RequestWatchList::IsWatched(const u8* header) {
  if (header == nullptr) return 0;
  Entry* e = Find(header);
  if (e == nullptr) return 0;
  // This reads the header's memory, so a watched header must still be readable when asked about.
  // The expiry plays no part in the answer.
  if (std::memcmp(e->address.words, header + request::kAddressAt, sizeof e->address.words) == 0 &&
      e->identity_word == request::LoadWord(header, kIdentityWordAt)) {
    return 1;
  }
  *e = Entry{};
  return 0;
}

void RequestWatchList::Unwatch(const u8* header) {
  if (header == nullptr) return;
  if (Entry* e = Find(header)) *e = Entry{};
}

void RequestWatchList::Clear() {
  // Back to one empty block: the chained ones are let go as well.
  std::unique_ptr<Block> rest = std::move(first_->next);
  while (rest != nullptr) rest = std::move(rest->next);
  for (Entry& e : first_->entries) e = Entry{};
}

u64 RequestWatchList::ExpiryOf(const u8* header) const {
  const Entry* e = header != nullptr ? Find(header) : nullptr;
  // The snapshot is not compared here, so a changed header still reports its old expiry until
  // IsWatched frees the entry.
  return e != nullptr ? e->expiry_ms : 0;
}

int RequestWatchList::BlockCount() const {
  int n = 0;
  for (Block* b = first_.get(); b != nullptr; b = b->next.get()) ++n;
  return n;
}

int RequestWatchList::WatchedCount() const {
  int n = 0;
  for (Block* b = first_.get(); b != nullptr; b = b->next.get()) {
    for (const Entry& e : b->entries) n += e.header != nullptr ? 1 : 0;
  }
  return n;
}

}  // namespace lw::exchange
