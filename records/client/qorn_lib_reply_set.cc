// QornLibReplySet: ownership of its bytes and values, and packing values into compact values.
#include "records/client/qorn_lib_reply_set.h"

#include <cstdlib>
#include <cstring>

#include "foundation/system/allocation.h"
#include "foundation/values/field_value.h"
#include "records/codec/compact_value.h"
#include "records/codec/record_format.h"

namespace lw::records {

using namespace ::lw::foundation;

QornLibReplySet::~QornLibReplySet() { ReleaseContents(); }

// Bytes go back to FreeBlock only when the set owns them: the packing buffer is part of values_,
// which stays allocated for reuse, and borrowed bytes belong to someone else. Clearing kPending
// along with the slots stops later reads from expecting values there.
void QornLibReplySet::ReleaseContents() {
  if (values_) {
    for (FieldValue*& slot : values_->slots) {
      if (slot) {
        FieldValue::Delete(slot);
        slot = nullptr;
        flags_ &= ~kPending;
      }
    }
  }
  if (data_ && !IsPackedBuffer(data_) && !(flags_ & kBorrowed)) FreeBlock(const_cast<u8*>(data_));
  data_ = nullptr;
  length_ = 0;
}

void QornLibReplySet::Delete() { delete this; }

void QornLibReplySet::Free() { ReleaseContents(); }

// The row bounds and the column cursor can point into the bytes just released, so they are dropped
// too.
void QornLibReplySet::Reset() {
  ReleaseContents();
  rowStart_ = rowEnd_ = nullptr;
  columnIndex_ = 0;
  columnCursor_ = nullptr;
}

i32 QornLibReplySet::IsEmpty() const {
  if (flags_ & kPending) return 0;
  return (!data_ || length_ == 0) ? 1 : 0;
}

const u8* QornLibReplySet::GetData() {
  if (!data_ && (flags_ & kPending)) Pack();
  return data_;
}

i32 QornLibReplySet::GetLength() {
  if (!data_ && (flags_ & kPending)) Pack();
  return length_;
}

void QornLibReplySet::SetData(const u8* data, i32 length, bool borrowed) {
  // This has to come before the assignments below, because kBorrowed still describes the old bytes
  // here.
  if (data_ && !IsPackedBuffer(data_) && !(flags_ & kBorrowed)) FreeBlock(const_cast<u8*>(data_));
  data_ = data;
  length_ = length;
  if (borrowed) {
    flags_ |= kBorrowed;
  } else {
    flags_ &= ~kBorrowed;
  }
}

FieldValue* QornLibReplySet::GetValueSlot(i32 column) const {
  return (column >= 0 && column < kSlots) ? Slot(column) : nullptr;
}

// An index out of range, a null value or a failed allocation leaves the set unchanged as far as
// its columns and kPending go. A second value for a column reuses the slot's FieldValue.
void QornLibReplySet::SetColumnValue(i32 column, const FieldValue* value) {
  if (column < 0 || column >= kSlots || !value) return;
  if (!values_) values_ = std::make_unique<Values>();
  FieldValue*& slot = values_->slots[column];
  if (!slot) {
    FieldValue* v = FieldValue::Allocate();
    if (!v) return;
    v->Init();
    slot = v;
  }
  slot->Assign(*value);
  flags_ |= kPending;
}

void QornLibReplySet::Pack() {
  // Existing bytes are kept, so a set is packed once until its contents are released.
  if (length_ > 0) return;
  if (!values_) values_ = std::make_unique<Values>();
  u8* const packed = values_->packed;
  FieldValue* const* const slots = values_->slots;
  u8* out = packed;
  u8* const end = packed + kInlineSize;
  auto room = [&](i64 n) { return end - out >= n; };
  // Readers find a value by its column position, so every slot up to the last occupied one takes a
  // place: a slot that is empty, has no compact form or does not fit becomes "no value" (0xFD).
  i32 last = kSlots - 1;
  while (last >= 0 && !slots[last]) --last;
  for (i32 column = 0; column <= last; ++column) {
    const FieldValue* v = slots[column];
    // A branch that writes nothing leaves out equal to before, and that is what triggers the "no
    // value" byte at the end of the loop.
    const u8* const before = out;
    if (!v || v->type < 2) {
      // written as "no value" below
    } else if (v->type == kFvLong) {
      if (room(5)) {
        *out++ = compact::kI32;
        std::memcpy(out, v->data, 4);
        out += 4;
      }
    } else if (v->subtype == kFvsMoney) {
      if (room(9)) {
        // Money not held as a double is an integer count of ten-thousandths: 125000 is written as
        // 12.5.
        f64 d = (v->type == kFvDouble ? v->GetDoubleRaw() : static_cast<f64>(v->GetLong64()) / 10000.0);
        *out++ = compact::kDouble;
        std::memcpy(out, &d, 8);
        out += 8;
      }
    } else if (v->type == kFvDouble && (v->subtype == kFvsFloat || v->subtype == kFvsOleDate)) {
      if (room(9)) {
        *out++ = compact::kDouble;
        std::memcpy(out, v->data, 8);
        out += 8;
      }
    } else if (v->type == kFvBytes && v->subtype == kFvsRaw && v->length == 0) {
      // an empty byte string is "no value"
    } else if (v->subtype == kFvsText || v->subtype == kFvsPreformatted ||
               v->subtype == kFvsTextVariant) {
      i32 n = v->GetByteCount();
      // The 5 covers the code and the 32-bit length, and the sum is taken in 64 bits so that a
      // huge n cannot wrap. After 14 texts of 30 bytes (490 of 512 used) a fifteenth needs 35 and
      // is skipped.
      if (n >= 0 && room(static_cast<i64>(n) + 5)) {
        *out++ = compact::kText32;
        foundation::StoreU32(out, static_cast<u32>(n));
        out += 4;
        if (n > 0) std::memcpy(out, v->GetStoredBytes(), static_cast<size_t>(n));
        out += n;
      }
    }
    // 64-bit integers and date-time values have no compact form here
    if (out == before && room(1)) *out++ = compact::kNoCompactForm;
  }
  // Pointing data_ at the packing buffer lets IsPackedBuffer keep it away from FreeBlock. kPending
  // stays set, so column reads go on answering from the slots, including values that were packed
  // as "no value".
  data_ = packed;
  length_ = static_cast<i32>(out - packed);
}

}  // namespace lw::records
