// QornLibReplySet: the column walk over a row of compact values.
//
// The walk keeps its place: reading columns in increasing order costs one pass over the row, while going
// back restarts from the row's front (so random column order is quadratic in the columns of a row).
#include <cstring>

#include "foundation/encoding/little_endian.h"
#include "foundation/values/field_value.h"
#include "records/codec/compact_value.h"
#include "records/client/qorn_lib_client.h"
#include "records/client/qorn_lib_reply_set.h"

namespace lw::records {

namespace {

[[gnu::noinline]] void ReadOtherValue(const u8* p, const u8* end, FieldValue* value) {
  QornLibClient::ReadCompactValue(&p, end, value);
}

// One compact value into value: the integer codes, which most rows are made of, in place; every other
// code (and a value cut off by end) as ReadCompactValue reads it. p < end.
[[gnu::always_inline]] inline void ReadValueAt(const u8* p, const u8* end, FieldValue* value) {
  const i64 avail = end - p;
  if (p[0] == compact::kI32 && avail >= 5) return value->SetLongInline(foundation::LoadI32(p + 1));
  i32 v;
  switch (p[0]) {
    case compact::kU8:
      if (avail < 2) return ReadOtherValue(p, end, value);
      v = p[1];
      break;
    case compact::kU16:
      if (avail < 3) return ReadOtherValue(p, end, value);
      v = foundation::LoadU16(p + 1);
      break;
    case compact::kZero: v = 0; break;
    case compact::kOne: v = 1; break;
    case compact::kMinusOne: v = -1; break;
    default: return ReadOtherValue(p, end, value);
  }
  value->SetLongInline(v);
}

}  // namespace

inline i32 QornLibReplySet::SeekInBytes(i32 column) {
  if (!columnCursor_ || column < columnIndex_) {
    columnCursor_ = data_;
    columnIndex_ = 0;
  }
  const u8* end = data_ ? data_ + length_ : nullptr;
  if (!data_ || !columnCursor_ || columnCursor_ >= end) return 0;
  while (column > columnIndex_ && columnCursor_) NextColumn(column);
  if (!columnCursor_ || columnCursor_ < data_ || columnCursor_ >= end) return 0;
  // A row may end with the marker "QEOF", which is no column.
  if (end - columnCursor_ >= 4 && wire::TagIs(columnCursor_, "QEOF")) return 0;
  return 1;
}

i32 QornLibReplySet::SeekColumn(i32 column) {
  if (column < 0) return 0;
  if ((flags_ & (kPending | kSlotsOnly)) == (kPending | kSlotsOnly)) return Slot(column % kSlots) ? 1 : 0;
  if (column < kSlots && (flags_ & kPending) && Slot(column)) return 1;
  return SeekInBytes(column);
}

i32 QornLibReplySet::NextColumn(i32 column) {
  if (!columnCursor_) SeekColumn(column);
  if (!columnCursor_ || !data_) return 0;
  const u8* end = data_ + length_;
  if (columnCursor_ >= end) return 0;
  i64 size = compact::ValueSize(columnCursor_, end);
  if (size < 0) {
    // An unknown code (or "QEOF", or a value cut off by the row's end) ends the walk.
    columnCursor_ = nullptr;
    return 0;
  }
  columnCursor_ += size;
  ++columnIndex_;
  if (columnCursor_ >= end) {
    columnCursor_ = nullptr;
    return 0;
  }
  return 1;
}

void QornLibReplySet::GetColumnValueOutOfLine(i32 column, FieldValue* value) {
  // No value waits in a slot and the walk stands on the column (one column read row after row, or the
  // columns of a row in turn), or starts at the first: the value is read where it stands (the inline part
  // took the 32-bit integers).
  if (!(flags_ & kPending) && value) {
    const u8* at = columnCursor_;
    if (!at && column == 0) {
      at = columnCursor_ = data_;  // as the walk starts
      columnIndex_ = 0;
    }
    if (at && column == columnIndex_ && data_) {
      const u8* const end = data_ + length_;
      if (at >= data_ && at < end && (end - at < 4 || !wire::TagIs(at, "QEOF"))) {
        ReadValueAt(at, end, value);
        return;
      }
    }
  }
  GetColumnValueWalking(column, value);
}

// Kept out of line: the read of a column the walk stands on stays small.
[[gnu::noinline]] inline void QornLibReplySet::GetColumnValueWalking(i32 column, FieldValue* value) {
  if (!value) return;
  if (!(flags_ & kPending)) {
    // No values wait in the slots: the bytes answer.
    if (column < 0 || !SeekInBytes(column)) return;
    ReadValueAt(columnCursor_, data_ + length_, value);
    return;
  }
  if (!SeekColumn(column)) return;
  if (column < kSlots && Slot(column)) {
    value->Assign(*Slot(column));
    return;
  }
  if (flags_ & kSlotsOnly) {
    if (FieldValue* v = Slot(column % kSlots)) value->Assign(*v);
    return;
  }
  const u8* p = columnCursor_;
  QornLibClient::ReadCompactValue(&p, data_ + length_, value);
}

i32 QornLibReplySet::GetColumnText(i32 column, char* buffer, i32 size) {
  if (!buffer || size < 1) return 0;
  buffer[0] = 0;
  if (!SeekColumn(column)) return 0;
  FieldValue* slot = nullptr;
  if (column < kSlots && (flags_ & kPending)) slot = Slot(column);
  if (!slot && (flags_ & kSlotsOnly) && (flags_ & kPending)) slot = Slot(column % kSlots);
  if (slot) {
    // ToText may convert a date in place; render a copy so the slot keeps its value.
    FieldValue copy(*slot);
    copy.ToText(buffer, size);
    buffer[size - 1] = 0;
    return static_cast<i32>(std::strlen(buffer));
  }
  const u8* p = columnCursor_;
  if (QornLibClient::CompactValueToText(&p, data_ + length_, buffer, size) != 1) {
    buffer[0] = 0;
    return 0;
  }
  return static_cast<i32>(std::strlen(buffer));
}

}  // namespace lw::records
