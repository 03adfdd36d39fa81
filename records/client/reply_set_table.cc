#include "records/client/reply_set_table.h"

#include <algorithm>
#include <cstddef>
#include <new>

#include "foundation/encoding/little_endian.h"
#include "records/client/qorn_lib_reply_set.h"
#include "records/client/reply_set_block_internal.h"
#include "records/codec/field_iterator.h"
#include "records/codec/record_walk.h"

namespace lw::records {

namespace {

constexpr u32 kRowField = 7;
// The letters the writers give a row under its one-byte number: a text of up to 127 bytes with a u8
// length, a longer one with a u32 length.
constexpr u8 kShortRowLetter = 't';
constexpr u8 kRowLetter = 's';
static_assert(wire::kCommonFields.kind[kShortRowLetter].layout == wire::CommonLayout::kShortText &&
              wire::kCommonFields.kind[kShortRowLetter].idBytes == 1);
static_assert(wire::kCommonFields.kind[kRowLetter].layout == wire::CommonLayout::kText &&
              wire::kCommonFields.kind[kRowLetter].idBytes == 1);

// A row's bytes: where its value starts and how long it is (null, 0: none).
struct RowBytes {
  const u8* data;
  i32 length;
};

// The row field at field (below end) read with every letter and number form the fields allow, and a field
// cut off at end (which the parse would not have noted) as no bytes: for a row whose letter is not one of
// the two the writers give (ReplySetTable::MakeRow reads those in place).
[[gnu::noinline]] RowBytes ReadRowAnyForm(const u8* field, const u8* end) {
  const u8* at = field;
  const u8* data = nullptr;
  i32 length = 0;
  u32 id = 0;
  if (at < end && wire::NextCommonField(&at, end, &id, &data, &length, nullptr, nullptr)) return {data, length};
  records::FieldView f;
  records::FieldIterator it(field, end);
  if (field < end && it.Next(&f)) return {f.data, f.length};
  return {nullptr, 0};
}

// The row field at field, whose place the parse noted within [begin, end): one of the two letters read in
// place, every other form (and bytes that no longer hold the field) by ReadRowAnyForm. The field was
// whole when the parse noted it, and the reply's bytes stay unchanged while its rows are used; its length
// is checked against end all the same.
[[gnu::always_inline]] inline RowBytes ReadRow(const u8* field, const u8* end) {
  const i64 avail = end - field;
  if (avail >= 3 && field[0] == kShortRowLetter && field[2] <= avail - 3) return {field + 3, field[2]};
  if (avail >= 6 && field[0] == kRowLetter && foundation::LoadU32(field + 2) <= static_cast<u64>(avail - 6)) {
    return {field + 6, static_cast<i32>(foundation::LoadU32(field + 2))};
  }
  return ReadRowAnyForm(field, end);
}

}  // namespace

QornLibReplySet* ReplySetTable::Get(i32 index) {
  if (index < 0 || index >= count_) return nullptr;
  if (index < rowCount_) {
    const u8 span = spans_[static_cast<size_t>(index / kRowsPerMark)];
    if (span & kSpanGiven) {
      auto it = sets_.find(index);
      if (it != sets_.end()) return it->second.get();
    }
    if (span & kSpanMade) return block_ + index;
    return MakeRow(index);
  }
  auto it = sets_.find(index);
  return it != sets_.end() ? it->second.get() : nullptr;
}

void ReplySetTable::OpenRowSlots() {
  if (blockSize_ >= rowCount_) return;
  // No set of this reply is in the block yet (a reply's first span grows it): the old one can go.
  QornLibReplySet* grown = internal::NewReplySetBlock(rowCount_);
  if (!grown) return;
  internal::DeleteReplySetBlock(block_, blockSize_);
  block_ = grown;
  blockSize_ = rowCount_;
}

QornLibReplySet* ReplySetTable::MakeRow(i32 row) {
  if (row < 0 || row >= rowCount_) return nullptr;
  OpenRowSlots();
  if (blockSize_ < rowCount_) return nullptr;
  const size_t span = static_cast<size_t>(row / kRowsPerMark);
  const i32 first = static_cast<i32>(span) * kRowsPerMark;
  const i32 last = std::min(first + kRowsPerMark, rowCount_);
  // The loop keeps the table's members in locals: its stores into the sets would otherwise make the
  // compiler load them again for every row.
  const u32* place = rows_.data() + first;
  const u8* const rowsBegin = rowsBegin_;
  const u8* const rowsEnd = rowsEnd_;
  QornLibReplySet* const end = block_ + last;
  for (QornLibReplySet* set = block_ + first; set != end; ++set, ++place) {
    const RowBytes row = ReadRow(rowsBegin + *place, rowsEnd);
    // An element of an earlier reply lets go of what it still holds: values set on it, bytes of its own.
    if (set->values_ || (set->data_ && !(set->flags_ & QornLibReplySet::kBorrowed))) [[unlikely]] {
      set->ReleaseContents();
      set->values_.reset();
    }
    set->flags_ = QornLibReplySet::kBorrowed;
    set->data_ = set->rowStart_ = row.data;
    set->length_ = row.length;
    set->rowEnd_ = row.data + row.length;
    set->columnIndex_ = 0;
    set->columnCursor_ = nullptr;
  }
  spans_[span] |= kSpanMade;
  // The run of rows Made answers grows over this span and the made spans behind it.
  if (first == madeRows_) {
    size_t next = span;
    while (next < spans_.size() && spans_[next] == kSpanMade) ++next;
    madeRows_ = std::min(static_cast<i32>(next) * kRowsPerMark, rowCount_);
  }
  return Get(row);
}

void ReplySetTable::Set(i32 index, QornLibReplySet* set) {
  if (index < 0) return;
  std::unique_ptr<QornLibReplySet> owned(set);
  if (index < rowCount_) {
    u8& span = spans_[static_cast<size_t>(index / kRowsPerMark)];
    madeRows_ = std::min(madeRows_, index);  // Made leaves this slot to Get from now on
    auto given = (span & kSpanGiven) ? sets_.find(index) : sets_.end();
    if (given != sets_.end()) {
      if (given->second.get() == set) {
        static_cast<void>(owned.release());  // already the table's
      } else {
        given->second = std::move(owned);  // deletes the set given before
      }
    } else if ((span & kSpanMade) && set == block_ + index) {
      static_cast<void>(owned.release());  // the row's own set, stored again
    } else {
      if (span & kSpanMade) block_[index].Reset();  // the row's set made before is emptied
      sets_[index] = std::move(owned);
      span |= kSpanGiven;
    }
  } else {
    std::unique_ptr<QornLibReplySet>& slot = sets_[index];
    if (slot.get() == set) {
      static_cast<void>(owned.release());  // already the table's
    } else {
      slot = std::move(owned);
    }
  }
  if (index >= count_) count_ = index + 1;
}

void ReplySetTable::Clear() {
  if (!sets_.empty()) sets_.clear();
  rows_.clear();
  spans_.clear();
  rowsBegin_ = rowsEnd_ = nullptr;
  rowCount_ = count_ = madeRows_ = 0;
}

void ReplySetTable::Release() {
  for (auto& entry : sets_) static_cast<void>(entry.second.release());
  block_ = nullptr;
  blockSize_ = 0;
  Clear();
}

void ReplySetTable::DropRowsWithin(const u8* begin, const u8* end) {
  if (rowCount_ > 0 && rowsBegin_ >= begin && rowsBegin_ < end) Clear();
}

i32 ReplySetTable::SetRows(const u8* begin, const u8* end) {
  Clear();
  if (!begin || end <= begin) return 0;
  rowsBegin_ = begin;
  rowsEnd_ = end;
  // Counted first so that the places take their exact room: grown by doubling, the places of a large
  // reply of short rows would hold half as much again in the step that copies them.
  size_t rows = 0;
  records::FieldView f;
  for (records::FieldIterator count(MakeByteRange(begin, end)); count.Next(&f);) rows += f.id == kRowField;
  rows_.reserve(rows);
  records::FieldIterator it(MakeByteRange(begin, end));
  for (const u8* at = it.position(); it.Next(&f); at = it.position()) {
    if (f.id == kRowField) rows_.push_back(static_cast<u32>(at - begin));
  }
  rowCount_ = count_ = static_cast<i32>(rows_.size());
  spans_.assign(static_cast<size_t>((rowCount_ + kRowsPerMark - 1) / kRowsPerMark), 0);
  return rowCount_;
}

}  // namespace lw::records
