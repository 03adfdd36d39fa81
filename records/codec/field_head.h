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
// layout, NextField reads them) and a byte that is no field. A plain head is the type byte, the number
// and, for a text, its length word; a '+' or '!' head is the type byte and a record header.
constexpr i32 kTypeByte = 1;
// A plain head's size from its parts: the type byte, the number, a text's length word.
constexpr i32 PlainHeadSize(i32 numberBytes, i32 lengthBytes) { return kTypeByte + numberBytes + lengthBytes; }
constexpr i32 FieldHeadSize(u8 t) {
  const u8 letter = NarrowLetter(t);
  if (IsWide(t) && !HasWideForm(letter)) return 0;
  if (FixedValueSize(letter) >= 0 || LengthWordBytes(letter) > 0) {
    return PlainHeadSize(NumberBytes(t), LengthWordBytes(letter));
  }
  if (letter == '+' || letter == '!') return kTypeByte + kRecordHeaderBytes;
  if (letter == '-') return kTypeByte;
  return 0;
}

// The longest plain head: a wide text's, or a '+' or '!' field's type byte and record header.
constexpr i32 kMaxFieldHead = [] {
  i32 most = 0;
  for (int t = 0; t < 256; ++t) {
    const i32 head = FieldHeadSize(static_cast<u8>(t));
    if (head > most) most = head;
  }
  return most;
}();

// The number of the field at p (its head is there), which follows the type byte.
inline u32 LoadFieldNumber(const u8* p, i32 numberBytes) {
  return numberBytes == 1 ? p[kTypeByte] : foundation::LoadU32(p + kTypeByte);
}
// The value length of the text at p of a head of `head` bytes (all there): its length word closes the head.
inline u32 LoadTextLength(const u8* p, i64 head, i32 lengthBytes) {
  const u8* word = p + head - lengthBytes;
  return lengthBytes == 1 ? *word : foundation::LoadU32(word);
}

namespace internal {

// What FieldHeadSize and the value sizes say of one type byte, looked up rather than worked out by
// ReadFieldHead and the full reader, which meet every field.
struct FieldShape {
  u8 head = 0;         // FieldHeadSize(t); 0 for a byte with no plain head
  u8 numberBytes = 0;  // NumberBytes(t)
  u8 lengthBytes = 0;  // LengthWordBytes: a text's length word; 0 for a value of fixed size
  u8 valueSize = 0;    // a fixed-size value's bytes
  u8 letter = 0;       // the reported letter: narrow, 't' as 's'; '+', '!', '-' as they are
};
struct FieldShapes {
  FieldShape kind[256];
  constexpr FieldShapes() : kind{} {
    for (int i = 0; i < 256; ++i) {
      const u8 t = static_cast<u8>(i);
      const u8 letter = NarrowLetter(t);
      const i32 head = FieldHeadSize(t);
      if (head == 0) continue;
      const i32 fixed = FixedValueSize(letter);
      kind[i] = {static_cast<u8>(head), static_cast<u8>(NumberBytes(t)), static_cast<u8>(LengthWordBytes(letter)),
                 static_cast<u8>(fixed > 0 ? fixed : 0), letter == 't' ? u8{'s'} : letter};
    }
  }
};
inline constexpr FieldShapes kFieldShapes;

}  // namespace internal

// Reads the head of the field at p from the bytes below end (only the head need be there, not the
// value). False for a field without a plain head (FieldHeadSize 0), for a head that passes end, and for a
// '+' or '!' whose length word is below its header's size. The value may still pass end: the caller
// checks dataAt + length against what it holds.
inline bool ReadFieldHead(const u8* p, const u8* end, FieldHead* h) {
  if (!p || !end || p >= end) return false;
  const u8 t = *p;
  const internal::FieldShape s = internal::kFieldShapes.kind[t];
  if (s.head == 0 || end - p < s.head) return false;
  *h = {};
  h->type = t;
  h->letter = s.letter;
  h->need = s.head;
  h->dataAt = s.head;
  if (s.letter == '-') return true;
  if (s.letter == '+' || s.letter == '!') {
    const u32 m = LoadRecordLength(p + kTypeByte);
    if (m < static_cast<u32>(kRecordHeaderBytes)) return false;
    const bool embedded = s.letter == '+';
    h->id = embedded ? kIdEmbedded : foundation::LoadU32(p + kTypeByte);
    h->dataAt = embedded ? kTypeByte : s.head;
    h->length = embedded ? m : m - kRecordHeaderBytes;
    return true;
  }
  h->id = LoadFieldNumber(p, s.numberBytes);
  h->length = s.lengthBytes != 0 ? LoadTextLength(p, s.head, s.lengthBytes) : s.valueSize;
  return true;
}

// The most bytes WriteTextHead writes.
constexpr i32 kMaxTextHead = FieldHeadSize('s' | kWide);

// Writes the head of an 's' field of `length` bytes numbered id, as the record writer writes a text that
// is not short: narrow when the number fits a byte, wide when not, then the four-byte length. Returns the
// bytes written (6 or 9); the value follows them.
inline i32 WriteTextHead(u8* out, u32 id, u32 length) {
  const bool wide = id > 0xFF;
  const u8 t = wide ? static_cast<u8>('s' | kWide) : u8{'s'};
  out[0] = t;
  if (wide) {
    foundation::StoreU32(out + kTypeByte, id);
  } else {
    out[kTypeByte] = static_cast<u8>(id);
  }
  const i32 head = FieldHeadSize(t);
  foundation::StoreU32(out + head - LengthWordBytes('s'), length);
  return head;
}

// The head of a '+' field: its type byte, the embedded record's own bytes follow.
constexpr u8 kEmbeddedRecordType = '+';

}  // namespace lw::records::wire
