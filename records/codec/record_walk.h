// Small lookups over a record's fields: those of QornLibClient's getters and readers (the walk itself
// is FieldIterator, records/codec/field_iterator.h).
#pragma once

#include <cstring>

#include "platform/types.h"
#include "records/codec/byte_range.h"
#include "records/codec/field_iterator.h"
#include "records/codec/field_reader.h"
#include "records/codec/foundation_names.h"

namespace lw::records::wire {

struct Found {
  const u8* data = nullptr;
  i32 length = 0;
  u8 type = 0;
  const u8* field = nullptr;  // the field's type byte
};

// One field met by a walk: where it starts (its type byte) and what NextField read of it.
struct Field {
  const u8* at = nullptr;
  u32 id = 0;
  const u8* data = nullptr;
  i32 length = 0;
  u8 type = 0;
  const u8* next = nullptr;  // behind the field
};

// The fields the getters read: the reply when the receive buffer holds more than its 8-byte header, else
// the transmit record up to the write position.
inline ByteRange GetterRange(u8* rxStart, u8* rxEnd, u8* txStart, u8* writePos) {
  if (rxStart && rxEnd && rxEnd - rxStart > kRecordHeaderSize) return FieldsAfterHeader(rxStart, rxEnd);
  if (txStart && writePos && writePos - txStart >= kRecordHeaderSize) return FieldsAfterHeader(txStart, writePos);
  return {};
}

// The occurrence-th (0 = first, negative = first) field with the number in range.
inline bool FindNth(ByteRange r, u32 id, i32 occurrence, Found* out) {
  FieldView f;
  if (!records::FindField(r, id, &f, occurrence)) return false;
  if (out) *out = {f.data, f.length, f.type, f.at};
  return true;
}

// The letter FieldValue::DecodeWire knows a reported type by: the wide typed value reads as 'j'.
inline char WireLetter(u8 type) { return static_cast<char>(type == 0xEA ? 'j' : type); }

}  // namespace lw::records::wire
