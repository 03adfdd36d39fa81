// The reply-set table of a QornLibClient: slots that hold reply sets the client owns, and the rows of a
// parsed "ARAY" reply, which stay bytes in the reply buffer until a row is asked for.
//
// An "ARAY" reply may carry hundreds of thousands of rows of a few bytes each, and a client receives one
// reply after another. The parse notes where every row's bytes lie (8 bytes a row); a row's set is made
// only when a row of its span of kRowsPerMark rows is first asked for, the whole span at once, from
// those places without a walk. The sets live in one block the table keeps from reply to reply (grown
// to the most rows a reply has had, never given back before the table goes), so a fresh reply costs no
// allocation once the client has read one as large: a set of row i is element i of the block. What a
// set of an earlier reply still held (values set on it, bytes of its own) is released when its element
// is made again, or when the table goes.
//
// Thread safety: none; the table belongs to its client's thread.
#pragma once

#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/types.h"
#include "records/client/qorn_lib_reply_set.h"

namespace lw::records {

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
  // for an empty slot, an index outside 0 .. Count() - 1, or a row whose set could not be made.
  QornLibReplySet* Get(i32 index);
  // The set of a row read before, when it lies in the run of rows from the first whose sets are all made
  // and none given, else null (Get answers): the read of such a row is one compare and one index into the
  // block.
  QornLibReplySet* Made(i32 index) const {
    return static_cast<u32>(index) < static_cast<u32>(madeRows_) ? block_ + index : nullptr;
  }
  // Stores set (owned from now on, may be null) in slot index, deleting what the slot held (a row's set
  // made by the table is emptied instead: it is an element of the block); the count becomes index + 1
  // when index is at or above it. The set already in the slot, stored again, stays.
  void Set(i32 index, QornLibReplySet* set);
  // Empties the table, deleting every set it was given; the block of row sets, the row places and their
  // room stay for the next reply.
  void Clear();
  // Empties the table without deleting any set or the block: whoever called takes them over.
  void Release();
  // True when the table never held a block, a row place, a span or a given set: ending it frees
  // nothing (defined where the client's destructor asks it).
  bool HoldsNothing() const;
  // Empties the table, then takes every field numbered 7 of [begin, end) as one row, in order; the rows
  // borrow those bytes, which must stay unchanged while the rows are used. Returns the row count.
  i32 SetRows(const u8* begin, const u8* end);

 private:
  // A span's state: its sets not made yet; made; a set given (or the slot emptied) for one of its rows,
  // which sets_ holds and which Made leaves to Get.
  static constexpr u8 kSpanMade = 1;
  static constexpr u8 kSpanGiven = 2;

  // Makes the sets of row's span into the block; returns row's set (null when no block could be had).
  QornLibReplySet* MakeRow(i32 row);
  // Grows the block to hold a set for every row, unless it does (it stays as it was when it cannot).
  void OpenRowSlots();

  // Layout: programs built against 2.1 of the client library compiled Count and an earlier Made in, which
  // read count_ at the table's start and a vector of row slots 80 bytes in; the table keeps its size
  // (its client's later members stay where those programs look) and that vector, always empty, so that
  // their Made finds nothing and asks Get.
  i32 count_ = 0;
  i32 rowCount_ = 0;
  // The "ARAY" rows: the field bytes they came from, and every row's place.
  const u8* rowsBegin_ = nullptr;
  // The row sets: blockSize_ elements, of which those of made spans are this reply's rows.
  QornLibReplySet* block_ = nullptr;
  i32 blockSize_ = 0;
  // Rows 0 .. madeRows_ - 1 have their sets made in the block and no set given: Made answers for them.
  i32 madeRows_ = 0;
  // Where every row's field starts, from rowsBegin_: 4 bytes a row, read again when its span is made.
  std::vector<u32> rows_;
  // By span (row / kRowsPerMark): 0, kSpanMade, kSpanGiven or both.
  std::vector<u8> spans_;
  std::vector<QornLibReplySet*> noRowSlots_;
  // The sets given by Set, by slot (those of row slots too); a null entry is a slot emptied by Set. In a
  // union so that the table decides when to end it: most tables (one in every client, made and dropped
  // with each request) never hold a set, and a map never used owns nothing to give back.
  using GivenSets = std::unordered_map<i32, std::unique_ptr<QornLibReplySet>>;
  union {
    GivenSets sets_;
  };
  const u8* rowsEnd_ = nullptr;
  [[maybe_unused]] u8 unused_[32] = {};  // keeps the table the size older programs compiled in
};

}  // namespace lw::records
