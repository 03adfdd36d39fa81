#include "data/journal/journal_scan_index.h"

#include <string.h>

#include <algorithm>
#include <array>

namespace lw::data::internal {

namespace {

// The bytes a tag may hold (A-Z, a-z, 0-9), as TagCharactersValid takes them.
constexpr std::array<bool, 256> MakeTagTable() {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  return t;
}
constexpr std::array<bool, 256> kTagByte = MakeTagTable();

// The loop below looks at every byte of a file against a fixed table. Under a fuzzer, coverage of it
// would trace each of those comparisons, which tell it nothing (no byte it could change is compared
// with a value it could learn) and cost more than the rest of a journal read: it is built without.
// The headers it finds are checked outside it, where coverage stays.
#if defined(__clang__)
#define LW_SCAN_LOOP __attribute__((noinline, no_sanitize("coverage")))
#else
#define LW_SCAN_LOOP
#endif

// The first position in [i, end) whose 4 bytes are all tag bytes (end when there is none); p holds 3
// bytes past end. A position is a tag only when its 4 bytes all pass, so the fourth is looked at
// first: a byte no tag holds rules out the four positions before it.
LW_SCAN_LOOP i64 NextTagRun(const u8* p, i64 i, i64 end) {
  while (i < end) {
    if (!kTagByte[p[i + 3]]) {
      i += 4;
    } else if (!kTagByte[p[i + 2]]) {
      i += 3;
    } else if (!kTagByte[p[i + 1]]) {
      i += 2;
    } else if (!kTagByte[p[i]]) {
      i += 1;
    } else {
      return i;
    }
  }
  return end;
}

#undef LW_SCAN_LOOP

}  // namespace

const JournalHeaderIndex::Block& JournalHeaderIndex::Find(JournalReadCache* cache, i64 fileSize, i64 number) {
  if (slots_.empty()) slots_.resize(kSlots);
  Block& b = slots_[static_cast<size_t>(number) % kSlots];
  if (b.number == number && b.build >= firstValidBuild_) return b;
  b.number = number;
  b.build = ++builds_;
  b.offsets.clear();
  b.lengths.clear();
  // A header starting in the block may end 7 bytes past it.
  const i64 start = number * kBlock;
  const i64 want = std::min<i64>(kBlock + 7, fileSize - start);
  const u8* p = want > 0 ? cache->View(start, want) : nullptr;
  i64 got = want;
  if (!p && want > 0) {
    bytes_.resize(static_cast<size_t>(want));
    got = cache->ReadAt(start, bytes_.data(), want);
    p = bytes_.data();
  }
  b.readShort = got < want;
  // Every position whose next 8 bytes were read.
  const i64 end = std::min<i64>(kBlock, got - 7);
  for (i64 i = NextTagRun(p, 0, end); i < end; i = NextTagRun(p, i + 1, end)) {
    if (HeaderValidAt(p + i, start + i, fileSize)) {
      b.offsets.push_back(static_cast<u16>(i));
      b.lengths.push_back(HeaderLength(p + i));
    }
  }
  if (p == bytes_.data()) explicit_bzero(bytes_.data(), bytes_.size());
  return b;
}

bool JournalHeaderIndex::Next(JournalReadCache* cache, i64 fileSize, i64 from, i64 to, Header* out,
                              Cursor* cursor) {
  if (from < 0) from = 0;
  to = std::min(to, fileSize - 7);
  while (from < to) {
    const i64 number = from / kBlock;
    const i64 start = number * kBlock;
    const Block& b = Find(cache, fileSize, number);
    size_t i = 0;
    // The cursor's place holds while its block is the one built then; a walk that starts just past the
    // header given last (inside the record that starts there) starts from that one's place.
    if (cursor->given + 1 == from && cursor->build == b.build) {
      i = cursor->index + 1;
    } else if (last_.given + 1 == from && last_.build == b.build) {
      i = last_.index + 1;
    } else {
      i = static_cast<size_t>(std::lower_bound(b.offsets.begin(), b.offsets.end(), static_cast<u16>(from - start)) -
                              b.offsets.begin());
    }
    if (i < b.offsets.size()) {
      const i64 at = start + b.offsets[i];
      if (at >= to) return false;
      out->at = at;
      out->length = b.lengths[i];
      *cursor = Cursor{at, i, b.build};
      last_ = *cursor;
      return true;
    }
    if (b.readShort) return false;
    from = start + kBlock;
  }
  return false;
}

void JournalScanMemo::Forget() {
  if (++generation_ == 0) {
    for (std::vector<Entry>& table : entries_) std::fill(table.begin(), table.end(), Entry{});
    generation_ = 1;
  }
}

size_t JournalScanMemo::Slot(Kind kind, i64 at) {
  const size_t bits = kSlotBits[static_cast<size_t>(kind)];
  return static_cast<size_t>((static_cast<u64>(at) * 0x9E3779B97F4A7C15ull) >> (64 - bits));
}

bool JournalScanMemo::Lookup(Kind kind, i64 at, Outcome* out) const {
  const std::vector<Entry>& table = entries_[static_cast<size_t>(kind)];
  if (table.empty()) return false;
  const Entry& e = table[Slot(kind, at)];
  if (e.at != at || e.generation != generation_) return false;
  *out = e.outcome;
  return true;
}

void JournalScanMemo::Remember(Kind kind, i64 at, const Outcome& outcome) {
  std::vector<Entry>& table = entries_[static_cast<size_t>(kind)];
  if (table.empty()) table.resize(size_t{1} << kSlotBits[static_cast<size_t>(kind)]);
  table[Slot(kind, at)] = Entry{at, outcome, generation_};
}

}  // namespace lw::data::internal
