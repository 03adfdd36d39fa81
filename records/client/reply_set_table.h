// The reply-set table of a QornLibClient: slots that hold reply sets the client owns, and the rows of a
// parsed "ARAY" reply, which stay bytes in the reply buffer until a row is asked for.
//
// An "ARAY" reply may carry hundreds of thousands of rows of a few bytes each; a reply set per row would
// cost hundreds of times the reply's size. The table keeps only the row count and the place of every
// kRowsPerMark-th row. The first request of a row makes the reply sets (borrowing the rows' bytes) of its
// whole span of kRowsPerMark rows, in one block and one walk from the span's mark, so reading the rows
// in any order walks each row once; a set then lives in its slot like any other until the slot is
// replaced or the table cleared.
//
// Thread safety: none; the table belongs to its client's thread.
#pragma once

#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/types.h"

namespace lw::records {

class QornLibReplySet;

class ReplySetTable {
 public:
  static constexpr i32 kRowsPerMark = 64;

  ReplySetTable();
  ~ReplySetTable();
  ReplySetTable(const ReplySetTable&) = delete;
  ReplySetTable& operator=(const ReplySetTable&) = delete;

  i32 Count() const { return count_; }
  // Empties the table when its rows borrow bytes of [begin, end) (a buffer about to be freed).
  void DropRowsWithin(const u8* begin, const u8* end);
  // The set in slot index: a row not asked for before gets its set now (with the rest of its span). Null
  // for an empty slot or an index outside 0 .. Count() - 1.
  QornLibReplySet* Get(i32 index);
  // The set of a row made (or given) before, else null: the read of a row read before is one index.
  QornLibReplySet* Made(i32 index) const {
    return static_cast<u32>(index) < rowSets_.size() ? rowSets_[static_cast<size_t>(index)] : nullptr;
  }
  // Stores set (owned from now on, may be null) in slot index, deleting what the slot held (a row's set
  // made by the table is emptied instead: its block is its span's); the count becomes index + 1 when
  // index is at or above it. The set already in the slot, stored again, stays.
  void Set(i32 index, QornLibReplySet* set);
  // Empties the table, deleting every set it made or was given.
  void Clear();
  // Empties the table without deleting any set or span: whoever called takes them over.
  void Release();
  // Empties the table, then takes every field numbered 7 of [begin, end) as one row, in order; the rows
  // borrow those bytes, which must stay unchanged while the rows are used. Returns the row count.
  i32 SetRows(const u8* begin, const u8* end);

 private:
  // Makes the sets of row's span (unless made before) into the slots that are neither given nor emptied;
  // returns row's set.
  QornLibReplySet* MakeRow(i32 row);
  // Gives every row its slot (null), at the first row made or set.
  void OpenRowSlots();

  i32 count_ = 0;
  // The "ARAY" rows: the field bytes they came from and, for every kRowsPerMark-th row, the offset of
  // its field from rowsBegin_.
  const u8* rowsBegin_ = nullptr;
  const u8* rowsEnd_ = nullptr;
  i32 rowCount_ = 0;
  std::vector<u32> marks_;
  // The spans made so far, by mark (null: not made): the sets of the rows from the mark up to the next.
  std::vector<std::unique_ptr<QornLibReplySet[]>> spans_;
  // The row slots, by index, from the first row asked for on (a row read after another is then one
  // index, never a search): the set made from the row or given by Set, null when not made yet.
  // rowEmptied_ marks a row slot emptied by Set, which stays empty instead of being made from its row.
  std::vector<QornLibReplySet*> rowSets_;
  std::vector<bool> rowEmptied_;
  // The sets given by Set, by slot (those of row slots too); a null entry is a slot emptied by Set.
  std::unordered_map<i32, std::unique_ptr<QornLibReplySet>> sets_;
};

}  // namespace lw::records
