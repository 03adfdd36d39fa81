// QornLibReplySet: one received reply record, or one row of an "ARAY" reply, kept in the table of its
// QornLibClient. A set holds bytes (a whole record, or a row of compact values) or up to 16 values that
// are packed into compact values on first access of the bytes. The value slots and the buffer packing
// writes into are made with the first value (or packing), so a set of borrowed bytes (an "ARAY" row)
// stays small.
//
// Thread safety: none; a set belongs to its client's thread.
#pragma once

#include <memory>

#include "foundation/encoding/little_endian.h"
#include "foundation/values/field_value.h"
#include "platform/types.h"
#include "records/codec/compact_value.h"
#include "records/codec/foundation_names.h"

namespace lw::records {

class QornLibReplySet {
 public:
  static constexpr u32 kBorrowed = 1u;     // data belongs to somebody else (the receive buffer)
  static constexpr u32 kPending = 2u;      // values are waiting to be packed
  static constexpr u32 kSlotsOnly = 4u;    // columns are answered from the value slots only
  static constexpr i32 kSlots = 16;
  static constexpr i32 kInlineSize = 512;

  QornLibReplySet() = default;
  ~QornLibReplySet();
  QornLibReplySet(const QornLibReplySet&) = delete;
  QornLibReplySet& operator=(const QornLibReplySet&) = delete;

  // Releases values and owned data, then the set itself (a set made with new).
  void Delete();
  // Releases values and owned data; the set stays usable (empty).
  void Free();
  // As Free, and zeroes data, length, row bounds and the column walk.
  void Reset();
  // 1 when the set has no bytes (and no values pending packing), else 0.
  i32 IsEmpty() const;

  // The set's bytes, packed first when values are pending and there are no bytes yet.
  const u8* GetData();
  i32 GetLength();
  // Gives the set bytes; borrowed ones are never released by the set.
  void SetData(const u8* data, i32 length, bool borrowed);
  void SetRow(const u8* start, const u8* end) { rowStart_ = start; rowEnd_ = end; }
  const u8* GetRowStart() const { return rowStart_; }
  const u8* GetRowEnd() const { return rowEnd_; }
  u32 GetFlags() const { return flags_; }
  void SetFlags(u32 flags) { flags_ = flags; }

  FieldValue* GetValueSlot(i32 column) const;
  void SetColumnValue(i32 column, const FieldValue* value);
  // Encodes the value slots as compact values into the inline buffer (when there are no bytes yet).
  void Pack();

  // Column walk over the compact values of a row.
  i32 SeekColumn(i32 column);
  i32 NextColumn(i32 column);
  // Inline for the read a column read row after row makes: no value waits in a slot, the walk stands on
  // the column (or starts at the first) and it holds a 32-bit integer, read in place within the row's
  // bytes. Everything else goes out of line.
  void GetColumnValue(i32 column, FieldValue* value) {
    if (!(flags_ & kPending) && value && data_) {
      const u8* at = columnCursor_;
      if (!at && column == 0) {
        at = columnCursor_ = data_;  // as the walk starts
        columnIndex_ = 0;
      }
      if (at && column == columnIndex_ && at >= data_ && data_ + length_ - at >= 5 && at[0] == compact::kI32) {
        value->SetLongInline(foundation::LoadI32(at + 1));
        return;
      }
    }
    GetColumnValueOutOfLine(column, value);
  }
  i32 GetColumnText(i32 column, char* buffer, i32 size);

 private:
  // The table makes a span of rows' sets at once and gives each its row's bytes in place.
  friend class ReplySetTable;

  void ReleaseContents();
  // Steps the column walk of the set's bytes to column (0 or more): 1 when it stands on a value.
  i32 SeekInBytes(i32 column);
  // GetColumnValue for every other value.
  void GetColumnValueOutOfLine(i32 column, FieldValue* value);
  // GetColumnValue when the walk has to move first, or slots may answer.
  void GetColumnValueWalking(i32 column, FieldValue* value);
  // The slots and the packing buffer, made on first use.
  struct Values {
    u8 packed[kInlineSize];
    FieldValue* slots[kSlots] = {};
  };
  FieldValue* Slot(i32 index) const { return values_ ? values_->slots[index] : nullptr; }
  bool IsPackedBuffer(const u8* p) const { return values_ && p == values_->packed; }

  u32 flags_ = 0;
  const u8* data_ = nullptr;
  i32 length_ = 0;
  const u8* rowStart_ = nullptr;
  const u8* rowEnd_ = nullptr;
  i32 columnIndex_ = 0;
  const u8* columnCursor_ = nullptr;
  std::unique_ptr<Values> values_;
};

}  // namespace lw::records
