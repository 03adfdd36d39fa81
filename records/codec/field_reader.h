// NextField: the one reader of the field layouts (record_format.h), a pure function over caller memory.
//
// Records arrive from the LAN, HTTP bodies, pipes, sockets, other processes' shared memory and files,
// so nothing here trusts a length it reads: every header, length word and value is checked against the
// end of the bytes before it is used, and a field that would pass it ends the walk (cursor null) as a
// byte that is not a field type does.
#pragma once

#include "foundation/encoding/little_endian.h"
#include "platform/types.h"
#include "records/codec/byte_range.h"
#include "records/codec/foundation_names.h"

namespace lw::foundation {
class FieldValue;
}

namespace lw::records {

// Nesting depth of '$' prefixes and '*' groups a reader follows before giving up on the input.
constexpr i32 kMaxFieldDepth = 64;

// Receives what a '*' group says of its items while NextField reads it: Begin once, then in order one
// Field for each wrapped field (its number and its own bytes) and one Text for each named text (its kind
// byte and bytes). The client object writes them as a "META" record.
class FieldGroupSink {
 public:
  virtual void Begin() = 0;
  virtual void Field(u32 id, ByteRange field) = 0;
  virtual void Text(u8 kind, const u8* data, i32 length) = 0;

 protected:
  ~FieldGroupSink() = default;
};

// Decodes the field at *cursor (which must lie below end) and moves the cursor past it; the cursor
// becomes null at a byte that is not a field type, at a field that would pass end, or beyond the
// nesting limit. id, data and length must not be null; type, value, group and span may be.
//   type   the reported letter (narrow; 't' reads as 's'; the wide typed value stays 0xEA)
//   value  the decoded value
//   group  for a '*' group: told of all its items (without it the group reads as its first field)
//   span   the field's own bytes, from its type byte to its end; for a '$'-prefixed field or a field
//          wrapped in a '*' group the inner field, so that the field can be copied byte for byte
inline void NextField(const u8** cursor, const u8* end, u32* id, const u8** data, i32* length, u8* type,
                      FieldValue* value = nullptr, FieldGroupSink* group = nullptr, ByteRange* span = nullptr);

namespace wire {

// The value of a field of a plain head (field_head.h: the fixed letters, 's', 't', 'r') from its n value
// bytes, by its narrow letter, as NextField decodes it; n is the letter's size for a fixed letter.
void DecodePlainValue(u8 letter, const u8* data, i32 n, FieldValue* value);

// Every layout, with value, group and span: the part of NextField that is not inline.
void NextFieldGeneral(const u8** cursor, const u8* end, u32* id, const u8** data, i32* length, u8* type,
                      FieldValue* value, FieldGroupSink* group, ByteRange* span);

// How the common letters lay out their size: a fixed number of data bytes behind the header, a one-byte
// length ('t') or a four-byte length ('s'). The header is the type byte and the number: one byte, or four
// for the wide form of a letter (its type byte with the high bit set). Other bytes are not common fields.
enum class CommonLayout : u8 { kNone, kFixed, kShortText, kText };
struct CommonFieldKind {
  CommonLayout layout = CommonLayout::kNone;
  u8 fixedSize = 0;
  u8 idBytes = 1;
  u8 letter = 0;  // the type reported: the narrow letter, 's' for 't'
};
// The data bytes of a fixed-size common letter (narrow): 'A'..'Z' hold their distance from 'A', 'i' and
// 'e' eight, '.' four. Worked out from the letter itself, the reader's next field waits on one load (the
// type byte), not on a second one from the table.
constexpr u32 FixedSizeOf(u8 letter) {
  return letter >= 'A' && letter <= 'Z' ? static_cast<u32>(letter - 'A') : (letter == '.' ? 4u : 8u);
}
struct CommonFieldTable {
  CommonFieldKind kind[256];
  constexpr CommonFieldTable() : kind{} {
    for (int wide = 0; wide < 2; ++wide) {
      const int high = wide ? 0x80 : 0;
      const u8 idBytes = wide ? 4 : 1;
      for (int t = 'A'; t <= 'Z'; ++t) {
        kind[t | high] = {CommonLayout::kFixed, static_cast<u8>(FixedSizeOf(static_cast<u8>(t))), idBytes,
                          static_cast<u8>(t)};
      }
      kind[u8{'i'} | high] = {CommonLayout::kFixed, static_cast<u8>(FixedSizeOf('i')), idBytes, u8{'i'}};
      kind[u8{'e'} | high] = {CommonLayout::kFixed, static_cast<u8>(FixedSizeOf('e')), idBytes, u8{'e'}};
      kind[u8{'.'} | high] = {CommonLayout::kFixed, static_cast<u8>(FixedSizeOf('.')), idBytes, u8{'.'}};
      kind[u8{'t'} | high] = {CommonLayout::kShortText, 0, idBytes, u8{'s'}};
      kind[u8{'s'} | high] = {CommonLayout::kText, 0, idBytes, u8{'s'}};
    }
  }
};
inline constexpr CommonFieldTable kCommonFields;

// The common letters ('A'..'Z', 't', 's', 'i', 'e', '.', narrow and wide) read without the general
// path's bookkeeping: walks that only look at numbers and bytes are the hot loop of every reader. One
// table look-up says the layout, so a record of mixed types costs no chain of compares per field. False
// when the field at p (p < end) is none of them.
// The wide forms: the same layouts behind a four-byte number. Out of the narrow path's way.
[[gnu::noinline]] inline bool NextWideCommonField(const u8** cursor, const u8* end, CommonFieldKind k, u32* id,
                                                  const u8** data, i32* length, u8* type, ByteRange* span) {
  const u8* p = *cursor;
  const i64 avail = end - p;
  i64 hdr = 5;
  i64 size = k.fixedSize;
  if (k.layout == CommonLayout::kShortText) {
    hdr = 6;
    size = avail >= 6 ? p[5] : 0;
  } else if (k.layout == CommonLayout::kText) {
    hdr = 9;
    size = avail >= 9 ? foundation::LoadU32(p + 5) : 0;
  }
  if (avail < hdr + size) {
    if (type) *type = *p;
    *cursor = nullptr;
    return true;
  }
  *id = foundation::LoadU32(p + 1);
  *data = p + hdr;
  *length = static_cast<i32>(size);
  if (type) *type = k.letter;
  if (span) *span = ByteRange(p, static_cast<size_t>(hdr + size));
  *cursor = p + hdr + size;
  return true;
}

// For the walks that read the common narrow letters alone (their callers hand every other byte to the
// full reader): the field at p (p < end) when it is a common field of a one-byte number, read as
// NextCommonField reads it but with no view to fill, so that a loop over them keeps everything in
// registers. False for any other field; else true, *next the byte behind it, or null when it would pass
// end (where NextCommonField breaks the walk off). Always inline: no symbol of it is ever emitted.
[[gnu::always_inline]] inline bool NarrowCommonField(const u8* p, const u8* end, const u8** next, u32* id,
                                                     const u8** data, i32* length) {
  const CommonFieldKind k = kCommonFields.kind[*p];
  if (k.layout == CommonLayout::kNone || k.idBytes != 1) return false;
  const i64 avail = end - p;
  i64 hdr = 2;
  i64 size = k.fixedSize;
  if (k.layout == CommonLayout::kShortText) {
    hdr = 3;
    size = avail >= 3 ? p[2] : 0;
  } else if (k.layout == CommonLayout::kText) {
    hdr = 6;
    size = avail >= 6 ? foundation::LoadU32(p + 2) : 0;
  }
  if (avail < hdr + size) {
    *next = nullptr;
    return true;
  }
  *id = p[1];
  *data = p + hdr;
  *length = static_cast<i32>(size);
  *next = p + hdr + size;
  return true;
}

inline bool NextCommonField(const u8** cursor, const u8* end, u32* id, const u8** data, i32* length,
                            u8* type, ByteRange* span) {
  const u8* p = *cursor;
  const u8 t = *p;
  const CommonFieldKind k = kCommonFields.kind[t];
  if (k.layout == CommonLayout::kNone) return false;
  if (k.idBytes != 1) return NextWideCommonField(cursor, end, k, id, data, length, type, span);
  const u8* next = nullptr;
  NarrowCommonField(p, end, &next, id, data, length);
  if (next == nullptr) {
    if (type) *type = t;
    *cursor = nullptr;
    return true;
  }
  if (type) *type = k.letter;
  if (span) *span = ByteRange(p, static_cast<size_t>(next - p));
  *cursor = next;
  return true;
}

}  // namespace wire

inline void NextField(const u8** cursor, const u8* end, u32* id, const u8** data, i32* length, u8* type,
                      FieldValue* value, FieldGroupSink* group, ByteRange* span) {
  if (!cursor || !*cursor) return;
  if (!value && *cursor < end && wire::NextCommonField(cursor, end, id, data, length, type, span)) return;
  wire::NextFieldGeneral(cursor, end, id, data, length, type, value, group, span);
}

// The value of the one field at at (below end), decoded as NextField decodes it ('$' and '*' as the field
// they wrap; a '-' filler leaves value as it was). False when no field can be read there.
inline bool DecodeFieldValue(const u8* at, const u8* end, FieldValue* value) {
  u32 id = 0;
  const u8* data = nullptr;
  i32 length = 0;
  const u8* p = at;
  if (!p || p >= end) return false;
  wire::NextFieldGeneral(&p, end, &id, &data, &length, nullptr, value, nullptr, nullptr);
  return p != nullptr;
}

}  // namespace lw::records
