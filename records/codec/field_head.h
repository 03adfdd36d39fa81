// A field's head and a record's length word: the one small read/write pair for code outside the codec
// that must look at a field or a record without walking it (a file read a field at a time, a row read in
// place, a reply record put together from pieces). The layouts are record_format.h's; nothing outside
// records/codec spells their byte offsets.
#pragma once

#include "foundation/encoding/little_endian.h"
#include "platform/types.h"
#include "records/codec/record_format.h"

namespace lw::records::wire {

// ---- A record's length word ----

// A record starts with its four-byte tag and its length word, which counts the whole record, the eight
// header bytes included. The caller has the eight header bytes at record.
constexpr i32 kRecordHeaderBytes = 8;
constexpr i32 kRecordLengthAt = 4;
inline u32 LoadRecordLength(const u8* record) { return foundation::LoadU32(record + kRecordLengthAt); }
inline void StoreRecordLength(u8* record, u32 length) { foundation::StoreU32(record + kRecordLengthAt, length); }

// ---- A field's head ----

// What the head of a field says, read without its value: the type byte, the number (one byte, or four in
// the wide form), the length word of a text ('t' one byte, 's' and 'r' four), the record header of a '+'
// or '!' field.
struct FieldHead {
  u8 type = 0;      // the type byte as written
  u8 letter = 0;    // the reported letter: narrow, 't' as 's'; '+', '!', '-' as they are
  u32 id = 0;       // the number; '+' kIdEmbedded, '-' 0
  i32 need = 0;     // bytes the head takes to be read: type byte, number, length word, record header
  i32 dataAt = 0;   // where the value starts, from the type byte ('+': at its record header, so 1)
  u32 length = 0;   // the value's bytes ('+': the record with its header; '!': the record's fields)
};

// The head's size for the type byte t: the bytes to have before the value's length is known (FieldHead::
// need). 0 for a byte whose field has no plain head: '#', 'j', '*' and '$' (their values hold more
// layout, NextField reads them) and a byte that is no field.
constexpr i32 FieldHeadSize(u8 t) {
  const bool wide = (t & kWide) != 0;
  const u8 letter = static_cast<u8>(t & ~kWide);
  const i32 number = wide ? 5 : 2;
  if (IsFixedLetter(letter) || letter == 'e' || letter == 'i' || letter == '.' || letter == 'y') return number;
  if (letter == 't') return number + 1;
  if (letter == 's' || letter == 'r') return number + 4;
  if (wide) return 0;
  if (letter == '1' || letter == '0' || letter == '2' || letter == '8') return number;
  if (letter == '+' || letter == '!') return 1 + kRecordHeaderBytes;
  if (letter == '-') return 1;
  return 0;
}

// The longest plain head: a wide text's, or a '+' or '!' field's type byte and record header.
constexpr i32 kMaxFieldHead = 9;

// The value size of a fixed-size field, by its narrow letter; -1 for a letter whose length is written.
constexpr i32 FixedValueSize(u8 letter) {
  if (IsFixedLetter(letter)) return FixedSize(letter);
  switch (letter) {
    case 'e': case 'i': case '1': return 8;
    case '.': case '0': return 4;
    case '2': return 16;
    case '8': return 32;
    case 'y': return kTimeFieldSize;
    default: return -1;
  }
}

// Reads the head of the field at p from the bytes below end (only the head need be there, not the
// value). False for a field without a plain head (FieldHeadSize 0), for a head that passes end, and for a
// '+' or '!' whose length word is below its header's size. The value may still pass end: the caller
// checks dataAt + length against what it holds.
inline bool ReadFieldHead(const u8* p, const u8* end, FieldHead* h) {
  if (!p || !end || p >= end) return false;
  const u8 t = *p;
  const i32 need = FieldHeadSize(t);
  if (need == 0 || end - p < need) return false;
  const bool wide = (t & kWide) != 0;
  const u8 letter = static_cast<u8>(t & ~kWide);
  *h = {};
  h->type = t;
  h->letter = letter == 't' ? 's' : letter;
  h->need = need;
  h->dataAt = need;
  if (letter == '-') return true;
  if (letter == '+' || letter == '!') {
    const u32 m = LoadRecordLength(p + 1);
    if (m < static_cast<u32>(kRecordHeaderBytes)) return false;
    h->id = letter == '+' ? kIdEmbedded : foundation::LoadU32(p + 1);
    h->dataAt = letter == '+' ? 1 : need;
    h->length = letter == '+' ? m : m - kRecordHeaderBytes;
    return true;
  }
  const i32 number = wide ? 5 : 2;
  h->id = wide ? foundation::LoadU32(p + 1) : p[1];
  if (letter == 't') {
    h->length = p[number];
  } else if (letter == 's' || letter == 'r') {
    h->length = foundation::LoadU32(p + number);
  } else {
    h->length = static_cast<u32>(FixedValueSize(letter));
  }
  return true;
}

// The most bytes WriteTextHead writes.
constexpr i32 kMaxTextHead = 9;

// Writes the head of an 's' field of `length` bytes numbered id, as the record writer writes a text that
// is not short: narrow when the number fits a byte, wide when not, then the four-byte length. Returns the
// bytes written (6 or 9); the value follows them.
inline i32 WriteTextHead(u8* out, u32 id, u32 length) {
  if (id > 0xFF) {
    out[0] = static_cast<u8>('s' | kWide);
    foundation::StoreU32(out + 1, id);
    foundation::StoreU32(out + 5, length);
    return 9;
  }
  out[0] = 's';
  out[1] = static_cast<u8>(id);
  foundation::StoreU32(out + 2, length);
  return 6;
}

// The head of a '+' field: its type byte, the embedded record's own bytes follow.
constexpr u8 kEmbeddedRecordType = '+';

}  // namespace lw::records::wire
