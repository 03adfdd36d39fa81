// What a journal reader learns about its file while it steps over damage, kept so that another pass over
// the same bytes (every finder and ReadLast starts one) does not learn it again: where sound record
// headers stand, and what its scans found (whether a record's fields run exactly to its end, whether a
// record crosses the end of one before it, where a resynchronisation stops). These hold while the bytes
// and the size are the same (until the reader's file is opened, appended to, written in place or cut).
// Nothing here decides anything: the reader makes the same decisions, in the same order, with or without
// them. Memory: at most kSlots blocks of header positions (6 bytes a header), the memo's fixed tables and
// 96 KiB that gather the headers of the block being found.
#pragma once

#include <vector>

#include "data/journal/journal_buffers.h"
#include "platform/types.h"

namespace lw::data::internal {

// The sound headers (HeaderValidAt) of a file, found block by block when a scan first reaches a block.
// A block is kept in the slot its number picks among kSlots (4 MiB of a file), until another block needs
// the slot; the slots keep their memory from file to file.
class JournalHeaderIndex {
 public:
  static constexpr i64 kBlock = 16 * 1024;
  static constexpr size_t kSlots = 256;

  struct Header {
    i64 at = 0;
    i32 length = 0;
  };

  // Where a walk over the headers stands: the header given last, and its place in the block as built.
  struct Cursor {
    i64 given = -1;
    size_t index = 0;
    u64 build = 0;
  };

  // The bytes or the size changed: every block is found again.
  void Forget() { firstValidBuild_ = builds_ + 1; }
  // The first sound header at or after `from` and before `to` in a file of fileSize bytes, read through
  // cache. False when there is none, or when the file reads shorter than fileSize before one is found.
  // A walk that asks for the header after the one it was given (from = out->at + 1) with the same
  // cursor gets it without a search.
  bool Next(JournalReadCache* cache, i64 fileSize, i64 from, i64 to, Header* out, Cursor* cursor);

 private:
  struct Block {
    i64 number = -1;
    u64 build = 0;             // which build made it (each has its own); 0: none yet
    std::vector<u16> offsets;  // from the block's start, ascending
    std::vector<i32> lengths;
    bool readShort = false;  // the file ended before fileSize: nothing after these headers was read
  };
  const Block& Find(JournalReadCache* cache, i64 fileSize, i64 number);

  std::vector<Block> slots_;
  Cursor last_;  // the header given last, to whichever walk
  u64 builds_ = 0;
  u64 firstValidBuild_ = 1;  // blocks built before it describe other bytes
  std::vector<u8> bytes_;    // a block the read cache could not show, wiped after (journals carry key material)
  // The headers of the block being found, before they go to its slot (a block holds at most kBlock).
  std::vector<u16> foundOffsets_;
  std::vector<i32> foundLengths_;
};

// The outcomes of the reader's scans for the places asked lately: whether a record's fields run exactly to
// its end, whether a record crosses the end of one before it, where a resynchronisation stops. A table
// of fixed size for each kind (made on first use), one entry a slot, so that a lost entry is only asked
// again, and the few outcomes of resynchronisations, which stand for the most work, are never lost to
// the many of single records. Each
// outcome keeps the budget its scan spent: the reader takes an outcome only when it has that much
// budget left, and then spends it, so that its decisions are those the scan would make.
class JournalScanMemo {
 public:
  enum class Kind : u32 { kWhole, kCrosses, kResync, kResyncWhole };
  // What a scan from `at` learnt: `to` is what bounded it (the record's length, the end of the record,
  // the limit of the resynchronisation), `answer` what it found.
  struct Outcome {
    i64 to = 0;
    i64 answer = 0;
    i64 cost = 0;
  };

  void Forget();
  // The outcome last remembered for a scan of this kind from `at`, if still held.
  bool Lookup(Kind kind, i64 at, Outcome* out) const;
  void Remember(Kind kind, i64 at, const Outcome& outcome);

 private:
  static constexpr size_t kKinds = 4;
  static constexpr size_t kSlotBits[kKinds] = {12, 12, 10, 10};
  struct Entry {
    i64 at = -1;
    Outcome outcome;
    u32 generation = 0;  // the one it was learnt in
  };
  static size_t Slot(Kind kind, i64 at);

  std::vector<Entry> entries_[kKinds];
  u32 generation_ = 1;
};

}  // namespace lw::data::internal
