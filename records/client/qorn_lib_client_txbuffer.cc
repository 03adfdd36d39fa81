// Transmit-buffer routines: raw bytes, a streamed text field, the machine address as a field, and the
// writers of compact values (the row encoding of "ARAY" replies and column files).
#include <cstring>

#include "foundation/system/checked_copy.h"
#include "foundation/values/field_value.h"
#include "foundation/system/machine_address.h"
#include "records/codec/compact_value.h"
#include "records/client/qorn_lib_client.h"

namespace lw::records {

using namespace ::lw::foundation;

void ClientWriter::AppendRaw(const u8* data, i32 length) {
  if (!data || length <= 0) return;
  if (!Reserve(length)) return;
  if (!CheckedCopy(writePos_, data, length)) return;
  writePos_ += length;
  UpdateLengths();
}

bool ClientWriter::SetTxLength(i32 which, i32 length) {
  if (which != 0 || length < 0 || !txStart_) return false;
  // The write position never leaves the buffer, whatever the caller asks for.
  if (length > txCapacity_) length = txCapacity_;
  writePos_ = txStart_ + length;
  openRecordLength_ = txCapacity_ >= 8 ? txStart_ + 4 : nullptr;
  return true;
}

void ClientWriter::SetWrittenRecord(i32 length) {
  writePos_ = txStart_ + length;
  openRecordLength_ = txStart_ + 4;
  openSubLength_ = openSubStart_ = nullptr;
  openGroup_ = 0;
}

// While a text is streamed, the sub-record that was open when it began is parked as offsets + 1 from the
// buffer start, so growth cannot leave them dangling; 0 = none.
u8* ClientWriter::BeginStreamedText(u8 id) {
  if (!Reserve(6)) return nullptr;
  streamedSubLength_ = streamedSubStart_ = 0;
  if (openSubLength_ && openSubStart_) {
    streamedSubLength_ = static_cast<i32>(openSubLength_ - txStart_) + 1;
    streamedSubStart_ = static_cast<i32>(openSubStart_ - txStart_) + 1;
  }
  *writePos_++ = 's';
  *writePos_++ = id;
  foundation::StoreU32(writePos_, 0);
  openSubLength_ = writePos_;
  writePos_ += 4;
  openSubStart_ = writePos_;
  UpdateLengths();
  return writePos_;
}

void ClientWriter::EndStreamedText() {
  const i32 saved[2] = {streamedSubLength_, streamedSubStart_};
  streamedSubLength_ = streamedSubStart_ = 0;
  openSubLength_ = openSubStart_ = nullptr;
  i32 used = GetTxLength();
  if (saved[0] > 0 && saved[1] > 0 && saved[0] - 1 + 4 <= used && saved[1] - 1 <= used) {
    openSubLength_ = txStart_ + saved[0] - 1;
    openSubStart_ = txStart_ + saved[1] - 1;
    // The enclosing record was not counted while the text streamed: it counts up to here again.
    UpdateLengths();
  }
}

ClientWriter::SubRecordMark ClientWriter::SaveOpenSubRecord() const {
  SubRecordMark mark;
  if (openSubLength_ && openSubStart_ && txStart_) {
    mark.length = static_cast<i32>(openSubLength_ - txStart_) + 1;
    mark.start = static_cast<i32>(openSubStart_ - txStart_) + 1;
  }
  return mark;
}

void ClientWriter::RestoreOpenSubRecord(SubRecordMark mark) {
  openSubLength_ = openSubStart_ = nullptr;
  const i32 used = GetTxLength();
  if (mark.length > 0 && mark.start > 0 && mark.length - 1 + 4 <= used && mark.start - 1 <= used) {
    openSubLength_ = txStart_ + mark.length - 1;
    openSubStart_ = txStart_ + mark.start - 1;
    UpdateLengths();
  }
}

void ClientWriter::AddMacAddress(u32 id, i32 compact) {
  const char* mac = GetMacAddress();
  if (!mac) {
    AddCString(id, "");
    return;
  }
  if (compact != 1) {
    AddCString(id, mac);
    return;
  }
  char digits[18];
  i32 n = 0;
  for (const char* p = mac; *p && n < 17; ++p) {
    if (*p != '-') digits[n++] = *p;
  }
  digits[n] = 0;
  AddCString(id, digits);
}

void ClientWriter::AddCompactLong(i32 value) {
  u8 b[5];
  i32 n;
  if (value == 0) {
    b[0] = compact::kZero;
    n = 1;
  } else if (value == 1) {
    b[0] = compact::kOne;
    n = 1;
  } else if (value >= 2 && value <= 255) {
    b[0] = compact::kU8;
    b[1] = static_cast<u8>(value);
    n = 2;
  } else {
    b[0] = compact::kI32;
    foundation::StoreU32(b + 1, static_cast<u32>(value));
    n = 5;
  }
  AppendRaw(b, n);
}

namespace {

// Text as compact text; the short form holds up to maxShort bytes.
void PutCompactText(ClientWriter* c, const u8* text, i64 n, i64 maxShort) {
  u8 head[5];
  if (n <= 0) {
    head[0] = compact::kEmptyText;
    c->AppendRaw(head, 1);
    return;
  }
  if (n > 0x7FFFFFF0) return;
  if (n <= maxShort) {
    head[0] = compact::kText8;
    head[1] = static_cast<u8>(n);
    c->AppendRaw(head, 2);
  } else {
    head[0] = compact::kText32;
    foundation::StoreU32(head + 1, static_cast<u32>(n));
    c->AppendRaw(head, 5);
  }
  c->AppendRaw(text, static_cast<i32>(n));
}

}  // namespace

void ClientWriter::AddCompactText(const char* text) {
  if (!text) text = "";
  size_t n = std::strlen(text);
  // 5 to 9 digits without a leading zero travel as a number (at most 999,999,999: an i32).
  if (n >= 5 && n <= 9 && text[0] != '0') {
    i32 v = 0;
    size_t i = 0;
    for (; i < n && text[i] >= '0' && text[i] <= '9'; ++i) v = v * 10 + (text[i] - '0');
    if (i == n) {
      AddCompactLong(v);
      return;
    }
  }
  PutCompactText(this, reinterpret_cast<const u8*>(text), static_cast<i64>(n), 254);
}

void ClientWriter::AddCompactValue(const FieldValue* value) {
  u8 b[9];
  auto putDouble = [&](f64 d) {
    b[0] = compact::kDouble;
    std::memcpy(b + 1, &d, 8);
    AppendRaw(b, 9);
  };
  auto putCode = [&](u8 code) {
    b[0] = code;
    AppendRaw(b, 1);
  };
  if (!value || value->type < 2) {
    putCode(compact::kNoCompactForm);
  } else if (value->type == kFvLong) {
    b[0] = compact::kI32;
    std::memcpy(b + 1, value->data, 4);
    AppendRaw(b, 5);
  } else if (value->subtype == kFvsMoney && (value->type == kFvLong64 || value->type == kFvDouble)) {
    f64 amount = value->type == kFvLong64 ? static_cast<f64>(value->GetLong64()) / 10000.0 : value->GetDoubleRaw();
    if (amount == 0.0) {
      putCode(compact::kZero);
    } else {
      putDouble(amount);
    }
  } else if (value->type == kFvDouble && value->subtype == kFvsFloat) {
    f64 d = value->GetDoubleRaw();
    // NaN compares unequal to 0.0 and keeps its bytes.
    if (d == 0.0) {
      putCode(compact::kZero);
    } else {
      putDouble(d);
    }
  } else if ((value->type == kFvBytes || value->type == kFvRelative) &&
             (value->subtype == kFvsText || value->subtype == kFvsPreformatted ||
              value->subtype == kFvsTextVariant)) {
    PutCompactText(this, value->GetStoredBytes(), value->GetByteCount(), 255);
  } else {
    putCode(compact::kNoCompactForm);
  }
}

}  // namespace lw::records
