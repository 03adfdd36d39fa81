/*
 * Reads and writes one column whose values lie back to back without an index. Load copies a record
 * and Attach locates its value bytes; GetValue then walks a cursor through them, since the start
 * of a row is known only after the rows before it are decoded. BeginWrite, the appends and
 * FinishWrite build such a record in a writer, and FinishWrite attaches to the writer's own
 * buffer. The reading pointers therefore refer to either owned_ or the writer, and must be reset
 * or attached again whenever that storage changes.
 */
#include "data/recordset/qorn_lib_client_datc.h"

#include <strings.h>

#include <cstring>

#include "foundation/encoding/little_endian.h"
#include "foundation/values/field_value.h"
#include "records/client/qorn_lib_client.h"
#include "records/client/qorn_lib_reply_set.h"
#include "records/codec/compact_value.h"
#include "records/tools/record_checks.h"

namespace lw::data {

using foundation::FieldValue;
using records::QornLibClient;

namespace {

constexpr u32 kNameField = 20;
constexpr u32 kValuesField = 9;
constexpr u32 kRowCountField = 7;

// A private reader over bytes it does not own.
std::unique_ptr<QornLibClient> ReaderOver(const u8* bytes, i32 length) {
  auto reader = std::make_unique<QornLibClient>();
  // The cast only satisfies the parameter type; the bytes belong to someone else, so callers
  // should do no more than check and read.
  reader->AttachTxBuffer(const_cast<u8*>(bytes), length, 0);
  return reader;
}

}  // namespace

QornLibClientDATC::QornLibClientDATC() = default;
QornLibClientDATC::~QornLibClientDATC() = default;

void QornLibClientDATC::ResetReading() {
  bytes_ = end_ = valueData_ = cursor_ = lastValue_ = nullptr;
  valueLength_ = 0;
  cursorRow_ = lastRow_ = -1;
}

// Expects bytes to outlive the reading, as only pointers are kept. When the record is not
// accepted, valueData_ stays null and GetValue answers null for each row. The name is replaced
// only if field 20 can be read, so callers clear name_ beforehand when an old one must not
// survive.
void QornLibClientDATC::Attach(const u8* bytes, i32 length) {
  bytes_ = bytes;
  end_ = bytes + length;
  valueData_ = nullptr;
  valueLength_ = 0;
  lastValue_ = nullptr;
  lastRow_ = -1;
  auto reader = ReaderOver(bytes, length);
  // Every field read below stays inside a record the check has accepted.
  if (length >= 8 && IsValidRecord(*reader)) {
    i32 n = 0;
    u8 type = 0;
    const u8* data = reader->GetFieldData(kValuesField, &n, &type, 0);
    if (data && n > 0) {
      valueData_ = data;
      valueLength_ = n;
    }
    char name[kNameSize] = {};
    if (reader->GetText(kNameField, name, kNameSize, 0)) {
      name[kNameSize - 1] = 0;
      std::memcpy(name_, name, kNameSize);
    }
  }
  cursor_ = valueData_;
  cursorRow_ = 0;
}

void QornLibClientDATC::Load(QornLibClient* source) {
  if (!source) return;
  const u8* record = nullptr;
  i32 length = 0;
  if (source->GetRxLength() > 0) {
    record = source->GetRxBuffer();
    length = source->GetRxLength();
  } else if (records::QornLibReplySet* set = source->GetReplySet(0); set && !set->IsEmpty()) {
    record = set->GetData();  // packs waiting values first
    length = set->GetLength();
  } else {
    record = source->GetTxBuffer();
    length = source->GetTxLength();
  }
  // The old pointers refer to the bytes being swapped out, so both paths below must renew them:
  // ResetReading for an empty record, Attach for the rest.
  std::vector<u8> copy;
  if (record && length > 0) copy.assign(record, record + length);
  owned_.swap(copy);
  std::memset(name_, 0, sizeof(name_));
  if (owned_.empty()) {
    ResetReading();
    return;
  }
  Attach(owned_.data(), static_cast<i32>(owned_.size()));
}

i32 QornLibClientDATC::NameIs(const char* name) const {
  return name && strcasecmp(name, name_) == 0 ? 1 : 0;
}

// Each call builds a reader and checks the whole record again, so a loop should keep the result.
// The number is the one the record states; it is not compared with the values present.
i32 QornLibClientDATC::RowCount() const {
  if (!bytes_) return 0;
  auto reader = ReaderOver(bytes_, Length());
  i32 rows = 0;
  if (!IsValidRecord(*reader) || !reader->GetLong(kRowCountField, &rows, 0)) return 0;
  return rows;
}

i32 QornLibClientDATC::DecodeValue(const u8** cursor, FieldValue* out) {
  ++decodes_;
  FieldValue scratch;
  if (!out) out = &scratch;
  const u8* end = valueData_ ? valueData_ + valueLength_ : nullptr;
  const u8* p = cursor ? *cursor : nullptr;
  if (!p || !end || p < valueData_ || p >= end) {
    // Past the last value: the column is exhausted.
    out->SetNull();
    if (cursor && end) *cursor = end;
    return 1;
  }
  const u8 marker = p[0];
  // The size counts the marker byte too: 22 02 'x' 'y' gives 4, which takes the cursor to the next
  // marker.
  const i64 size = records::compact::ValueSize(p, end);
  const bool known = marker <= records::compact::kI32 || (marker >= 0x10 && marker <= 0x16) ||
                     (marker >= 0x20 && marker <= 0x22) || marker == 0xFD || marker == 0xFF;
  // 0x03 needs its own test because it falls inside the low range that the known check accepts.
  if (!known || marker == 0x03) {
    *cursor = p + 1;
    return 0;
  }
  if (size < 0) {
    // The value would run past field 9: nothing more can be read.
    out->SetNull();
    *cursor = end;
    return 1;
  }
  // From here the whole value is known to fit, which the loads below rely on, as they do no bounds
  // checks of their own.
  const u8* v = p + 1;
  switch (marker) {
    // One- and two-byte integers are unsigned: 01 FE gives 254, while -2 has to be stored in the
    // four-byte form.
    case 0x01: out->SetLong(v[0]); break;
    case 0x02: out->SetLong(foundation::LoadU16(v)); break;
    case 0x04: out->SetLong(foundation::LoadI32(v)); break;
    case 0x10: out->SetDouble(foundation::LoadF64(v)); break;
    case 0x11: out->SetMoneyAt(v); break;
    case 0x12: out->SetDate(foundation::LoadF64(v)); break;
    case 0x13: out->SetLong(0); break;
    case 0x14: out->SetLong(1); break;
    case 0x15: out->SetLong(-1); break;
    case 0x16:
      out->SetDouble(records::compact::NibbleDecimalToDouble(records::compact::ReadNibbleDecimal(v, end)));
      break;
    case 0x20:
      if (const u32 n = foundation::LoadU32(v)) out->SetText(v + 4, n);
      break;
    case 0x22:
      if (v[0]) out->SetText(v + 1, v[0]);
      break;
    case 0x21:
      out->SetText(nullptr, 0);
      break;
    case 0xFF: break;
    default: out->SetNull(); break;  // 0x00, 0xFD
  }
  *cursor = p + size;
  return 1;
}

// cursor_ stands at the start of row cursorRow_, and the two must move together. Asking for row 5
// on a new collection decodes rows 0 to 4 into a scratch value and then row 5 into out, six
// decodes in all. An unknown marker still counts as a row here, because the result of DecodeValue
// is not looked at.
i32 QornLibClientDATC::GetValue(i32 row, FieldValue* out) {
  if (!out) return 1;
  if (row < 0 || !valueData_) {
    out->SetNull();
    return 1;
  }
  if (row != cursorRow_) {
    if (row == lastRow_ && lastValue_) {
      // Decoding through a copy of the pointer leaves cursor_ on the following row, so reading in
      // order goes on without a restart.
      const u8* at = lastValue_;
      DecodeValue(&at, out);
      return 1;
    }
    if (row < cursorRow_ || cursorRow_ < 0) {
      cursor_ = valueData_;
      cursorRow_ = 0;
    }
    // Rows passed on the way are decoded into a scratch value: the caller's value sees only its row.
    FieldValue skipped;
    const u8* end = valueData_ + valueLength_;
    while (cursorRow_ < row) {
      // cursorRow_ stays at the row where the values ended; a later row ends here again, and an
      // earlier one restarts from the first value.
      if (cursor_ >= end) {
        out->SetNull();
        return 1;
      }
      DecodeValue(&cursor_, &skipped);
      ++cursorRow_;
    }
  }
  // The start has to be kept before the decode, which moves cursor_ past the value.
  lastValue_ = cursor_;
  lastRow_ = row;
  DecodeValue(&cursor_, out);
  ++cursorRow_;
  return 1;
}

void QornLibClientDATC::BeginWrite(const char* name) {
  writer_ = std::make_unique<QornLibClient>();
  writer_->StartRecord("DATC");
  // The reading pointers are dropped before owned_ is cleared, so none is left pointing at
  // discarded bytes.
  ResetReading();
  owned_.clear();
  // Clearing the full array also supplies the final NUL, since strncpy adds none when it copies
  // all 39 characters.
  std::memset(name_, 0, sizeof(name_));
  if (name) {
    // Longer names are cut to what the collection keeps, so that the record reads back as written.
    std::strncpy(name_, name, kNameSize - 1);
    writer_->AddText(kNameField, name_);
  }
  openLengthOffset_ = writer_->OpenLengthField9();
  // The length word follows the record header, so a usable offset is above 0; otherwise the
  // appends stay switched off.
  writing_ = openLengthOffset_ > 0;
}

void QornLibClientDATC::Append(const u8* data, i32 length) {
  if (!writing_ || !writer_) return;
  writer_->AppendRaw(data, length);
}

// The three commonest values take one byte and others five: 300 becomes 04 2C 01 00 00.
void QornLibClientDATC::AppendLong(i32 v) {
  u8 b[5];
  switch (v) {
    case 0: b[0] = 0x13; return Append(b, 1);
    case 1: b[0] = 0x14; return Append(b, 1);
    case -1: b[0] = 0x15; return Append(b, 1);
    default:
      b[0] = records::compact::kI32;
      foundation::StoreU32(b + records::compact::kPayloadAt, static_cast<u32>(v));
      return Append(b, 5);
  }
}

void QornLibClientDATC::AppendDouble(f64 v) {
  u8 b[9];
  // Negative zero also compares equal to 0.0 and loses its sign here; a NaN does not, and is
  // stored in full.
  if (v == 0.0) {
    b[0] = 0x13;  // reads back as the integer 0
    return Append(b, 1);
  }
  b[0] = 0x10;
  std::memcpy(b + 1, &v, 8);
  Append(b, 9);
}

void QornLibClientDATC::FinishWrite(i32 rowCount) {
  if (!writer_) return;
  if (writing_) {
    // Takes off everything up to and including the four-byte length word. With the name "Price"
    // that word is at offset 18, so 18 value bytes make a record of 40 at this point: 40 - 18 - 4
    // = 18. The row count must be added afterwards, or its bytes would be counted as values.
    const i32 length = writer_->GetTxLength() - openLengthOffset_ - 4;
    writer_->PatchTxWord(openLengthOffset_, static_cast<u32>(length));
    writing_ = false;
  }
  writer_->AddLong(kRowCountField, static_cast<u32>(rowCount));
  // The record is read where the writer holds it; no append may move it from here on.
  owned_.clear();
  char name[kNameSize];
  std::memcpy(name, name_, kNameSize);
  Attach(writer_->GetTxBuffer(), writer_->GetTxLength());
  if (!name_[0]) std::memcpy(name_, name, kNameSize);
}

}  // namespace lw::data
