// FieldIterator: the one way to visit the fields of a record in order, over its bytes.
//
//   FieldIterator it(fields);
//   FieldView f;
//   while (it.Next(&f)) { ... f.id, f.type, f.data, f.length ... }
//
// Each field reads as NextField reads it (field_reader.h): the reported letter ('t' reads as 's'), the
// value's bytes and length; a '-' filler is number 0 with no data; a '$'-prefixed field is number
// kFieldIdPrefixed with the inner field's value; a '*' group reads as its first wrapped field (a group
// without one has number 0 and no data). Every view starts fresh: nothing of an earlier field shows
// through. The walk ends at the end of the bytes or at the first field that cannot be read (a byte that
// is not a field type, a length that would pass the end, nesting beyond kMaxFieldDepth); after that
// Next keeps returning false, so a hostile record can neither be read past its end nor loop for ever.
#pragma once

#include "platform/types.h"
#include "records/codec/byte_range.h"
#include "records/codec/field_reader.h"

namespace lw::records {

// The number a '+' embedded record reports (-1) and a '$'-prefixed field reports (-3).
constexpr u32 kFieldIdEmbedded = 0xFFFFFFFFu;
constexpr u32 kFieldIdPrefixed = 0xFFFFFFFDu;

// One field met by a FieldIterator.
struct FieldView {
  const u8* at = nullptr;    // the field's type byte
  const u8* next = nullptr;  // the byte behind the field
  u32 id = 0;
  const u8* data = nullptr;  // the value's bytes ('#': from the flags byte; 'j': from its flags byte)
  i32 length = 0;
  u8 type = 0;  // the reported letter
  // The field as it copies byte for byte: its own bytes, or for a '$'-prefixed field and a field wrapped
  // in a '*' group the inner field (empty for a group without one).
  ByteRange span;

  // The field's bytes, from its type byte to its end (a '$' prefix and a '*' group's items included).
  ByteRange bytes() const { return MakeByteRange(at, next); }
};

class FieldIterator {
 public:
  FieldIterator() = default;
  explicit FieldIterator(ByteRange fields) : p_(fields.data()), end_(RangeEnd(fields)) {}
  FieldIterator(const u8* begin, const u8* end) : FieldIterator(MakeByteRange(begin, end)) {}

  // Reads the next field into *out and returns true; false at the end of the bytes or at a field that
  // cannot be read, leaving *out as it was. The common narrow letters are read here, inline in the
  // caller's loop and straight into *out; every other layout goes through NextGeneral.
  [[gnu::always_inline]] bool Next(FieldView* out) {
    const u8* p = p_;
    if (!p || p >= end_) return false;
    const wire::CommonFieldKind k = wire::kCommonFields.kind[*p];
    if (k.layout == wire::CommonLayout::kNone || k.idBytes != 1) [[unlikely]] {
      return NextGeneral(out);
    }
    const i64 avail = end_ - p;
    i64 hdr = 2;
    i64 size = k.fixedSize;
    if (k.layout == wire::CommonLayout::kShortText) {
      hdr = 3;
      size = avail >= 3 ? p[2] : 0;
    } else if (k.layout == wire::CommonLayout::kText) {
      hdr = 6;
      size = avail >= 6 ? foundation::LoadU32(p + 2) : 0;
    }
    if (avail < hdr + size) [[unlikely]] {
      p_ = nullptr;
      broken_ = true;
      return false;
    }
    const u8* next = p + hdr + size;
    out->at = p;
    out->next = next;
    out->id = p[1];
    out->data = p + hdr;
    out->length = static_cast<i32>(size);
    out->type = k.letter;
    out->span = ByteRange(p, static_cast<size_t>(hdr + size));
    p_ = next;
    return true;
  }

  // Where the next field starts: null once a field could not be read.
  const u8* position() const { return p_; }
  // Whether the walk ended at a field that could not be read rather than at the end of the bytes.
  bool broken() const { return broken_; }

 private:
  // Every layout, through NextField: kept out of the callers' loops.
  [[gnu::noinline]] bool NextGeneral(FieldView* out);

  const u8* p_ = nullptr;
  const u8* end_ = nullptr;
  bool broken_ = false;
};

// The occurrence-th (0 = first; negative reads as 0) field with the number in fields, or false.
inline bool FindField(ByteRange fields, u32 id, FieldView* out, i32 occurrence = 0) {
  if (occurrence < 0) occurrence = 0;
  FieldIterator it(fields);
  FieldView f;
  while (it.Next(&f)) {
    if (f.id != id || occurrence-- != 0) continue;
    if (out) *out = f;
    return true;
  }
  return false;
}

// The letter a typed value's decoder knows a reported type by: the wide typed value (0xEA) reads as 'j'.
inline char FieldWireLetter(u8 type) { return static_cast<char>(type == 0xEA ? 'j' : type); }

}  // namespace lw::records
