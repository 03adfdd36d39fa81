#include "data/journal/journal_scan_index.h"

#include <string.h>

#include <algorithm>

#include "data/journal/journal_mechanics_internal.h"
#include "foundation/encoding/little_endian.h"

namespace lw::data::internal {

namespace {

// The first position in [i, end) whose 4 bytes are all tag bytes (end when there is none); p holds 3
// bytes past end. A position is a tag only when its 4 bytes all pass, so the fourth is looked at
// first: a byte no tag holds rules out the four positions before it.
LW_JOURNAL_MECHANICS i64 NextTagRun(const u8* p, i64 i, i64 end) {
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

}  // namespace

LW_JOURNAL_MECHANICS const JournalHeaderIndex::Block& JournalHeaderIndex::Find(JournalReadCache* cache, i64 fileSize,
                                                                                i64 number) {
  if (slots_.empty()) {
    slots_.resize(kSlots);
    foundOffsets_.resize(kBlock);
    foundLengths_.resize(kBlock);
  }
  Block& b = slots_[static_cast<size_t>(number) % kSlots];
  if (b.number == number && b.build >= firstValidBuild_) return b;
  b.number = number;
  b.build = ++builds_;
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
  // Every position whose next 8 bytes were read. The headers are gathered in the fixed tables and then
  // copied, so that the block's own take only the room its headers need.
  const i64 end = std::min<i64>(kBlock, got - 7);
  size_t found = 0;
  for (i64 i = NextTagRun(p, 0, end); i < end; i = NextTagRun(p, i + 1, end)) {
    // HeaderValidAt (the length is HeaderLength), its tag bytes checked by NextTagRun. Its outcome here
    // goes without coverage: the reader checks every header it stands on with it where coverage stays
    // (ReadNext, WholeAt), and what it decides of each header given here is in the scans that take
    // them (FirstCandidate, ScanForCrossing).
    const i32 length = static_cast<i32>(foundation::LoadU32(p + i + 4));
    if (HeaderLengthFits(length, start + i, fileSize)) {
      foundOffsets_[found] = static_cast<u16>(i);
      foundLengths_[found] = length;
      ++found;
    }
  }
  b.offsets.assign(foundOffsets_.begin(), foundOffsets_.begin() + static_cast<std::ptrdiff_t>(found));
  b.lengths.assign(foundLengths_.begin(), foundLengths_.begin() + static_cast<std::ptrdiff_t>(found));
  if (p == bytes_.data()) explicit_bzero(bytes_.data(), bytes_.size());
  return b;
}

LW_JOURNAL_MECHANICS bool JournalHeaderIndex::Next(JournalReadCache* cache, i64 fileSize, i64 from, i64 to,
                                                   Header* out, Cursor* cursor) {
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
      // The first offset at or after from's (lower_bound, written out so that no instrumented copy of it
      // is called).
      const u16 key = static_cast<u16>(from - start);
      size_t lo = 0;
      size_t hi = b.offsets.size();
      while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (b.offsets[mid] < key) {
          lo = mid + 1;
        } else {
          hi = mid;
        }
      }
      i = lo;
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

LW_JOURNAL_MECHANICS size_t JournalScanMemo::Slot(Kind kind, i64 at) {
  const size_t bits = kSlotBits[static_cast<size_t>(kind)];
  return static_cast<size_t>((static_cast<u64>(at) * 0x9E3779B97F4A7C15ull) >> (64 - bits));
}

LW_JOURNAL_MECHANICS bool JournalScanMemo::Lookup(Kind kind, i64 at, Outcome* out) const {
  const std::vector<Entry>& table = entries_[static_cast<size_t>(kind)];
  if (table.empty()) return false;
  const Entry& e = table[Slot(kind, at)];
  if (e.at != at || e.generation != generation_) return false;
  *out = e.outcome;
  return true;
}

LW_JOURNAL_MECHANICS void JournalScanMemo::Remember(Kind kind, i64 at, const Outcome& outcome) {
  std::vector<Entry>& table = entries_[static_cast<size_t>(kind)];
  if (table.empty()) table.resize(size_t{1} << kSlotBits[static_cast<size_t>(kind)]);
  table[Slot(kind, at)] = Entry{at, outcome, generation_};
}

}  // namespace lw::data::internal
