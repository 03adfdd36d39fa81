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
#include "records/codec/field_head.h"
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
// length ('t') or a four-byte length ('s'), in the narrow or the wide form (field_head.h has the heads).
// Other bytes are not common fields.
enum class CommonLayout : u8 { kNone, kFixed, kShortText, kText };
struct CommonFieldKind {
  CommonLayout layout = CommonLayout::kNone;
  u8 fixedSize = 0;
  u8 idBytes = 1;
  u8 letter = 0;  // the type reported: the narrow letter, 's' for 't'
};
// The letters most records are made of, read by the fast path below: which ones is a choice, their
// layouts are field_head.h's.
constexpr bool IsCommonLetter(u8 letter) {
  return IsFixedLetter(letter) || letter == 'i' || letter == 'e' || letter == '.' || letter == 't' || letter == 's';
}
constexpr i32 CommonLengthBytes(CommonLayout layout) {
  return layout == CommonLayout::kShortText ? LengthWordBytes('t')
         : layout == CommonLayout::kText    ? LengthWordBytes('s')
                                            : 0;
}
namespace internal {

// The entry of the type byte t: its layout, read from field_head.h's statement of it, when t is a common
// letter; else kNone with a number of otherIdBytes (a value no common field has, or the exported table's).
constexpr CommonFieldKind CommonKindOf(u8 t, u8 otherIdBytes) {
  const u8 letter = NarrowLetter(t);
  if (!IsCommonLetter(letter) || FieldHeadSize(t) == 0) {
    CommonFieldKind none;
    none.idBytes = otherIdBytes;
    return none;
  }
  const i32 lengthBytes = LengthWordBytes(letter);
  const CommonLayout layout = lengthBytes == 0                      ? CommonLayout::kFixed
                              : lengthBytes == LengthWordBytes('t') ? CommonLayout::kShortText
                                                                    : CommonLayout::kText;
  return {layout, static_cast<u8>(lengthBytes == 0 ? FixedValueSize(letter) : 0), static_cast<u8>(NumberBytes(t)),
          letter == 't' ? u8{'s'} : letter};
}

// The number width the readers' table gives a byte that is no common field: none, so that one compare
// of idBytes tells a narrow common field from everything else.
constexpr u8 kNoCommonNumber = 0;

}  // namespace internal

// Programs built against earlier headers read this table in their own inline readers: its contents stay
// as they were (a byte that is no common field: kNone, idBytes 1). This library's readers use
// internal::kCommonFieldKinds.
struct CommonFieldTable {
  CommonFieldKind kind[256];
  constexpr CommonFieldTable() : kind{} {
    for (int i = 0; i < 256; ++i) kind[i] = internal::CommonKindOf(static_cast<u8>(i), CommonFieldKind{}.idBytes);
  }
};
inline constexpr CommonFieldTable kCommonFields;

namespace internal {

struct CommonFieldKinds {
  CommonFieldKind kind[256];
  constexpr CommonFieldKinds() : kind{} {
    for (int i = 0; i < 256; ++i) kind[i] = CommonKindOf(static_cast<u8>(i), kNoCommonNumber);
  }
};
inline constexpr CommonFieldKinds kCommonFieldKinds;

}  // namespace internal

// The common field at p (p < end) of the table entry k (a common layout) and a number of idBytes bytes:
// false when it would pass end, else its head's and its value's sizes. One table look-up says the
// layout, so a record of mixed types costs no chain of compares per field; each layout's head size is
// a constant once the number's width is known.
[[gnu::always_inline]] inline bool CommonFieldExtent(const u8* p, const u8* end, CommonFieldKind k, i32 idBytes,
                                                     i64* head, i64* size) {
  const i64 avail = end - p;
  i64 hdr = PlainHeadSize(idBytes, 0);
  i64 n = k.fixedSize;
  if (k.layout == CommonLayout::kShortText) {
    constexpr i32 kWord = CommonLengthBytes(CommonLayout::kShortText);
    hdr = PlainHeadSize(idBytes, kWord);
    n = avail >= hdr ? LoadTextLength(p, hdr, kWord) : 0;
  } else if (k.layout == CommonLayout::kText) {
    constexpr i32 kWord = CommonLengthBytes(CommonLayout::kText);
    hdr = PlainHeadSize(idBytes, kWord);
    n = avail >= hdr ? LoadTextLength(p, hdr, kWord) : 0;
  }
  if (avail < hdr + n) return false;
  *head = hdr;
  *size = n;
  return true;
}

// A field of the common letters at p (p < end), narrow or wide, that lies wholly below end: where it
// ends, with its number, reported letter, value and length; null for any other field and for one that
// would pass end (the full reader says how that one reads).
[[gnu::always_inline]] inline const u8* ReadCommonField(const u8* p, const u8* end, u32* id, u8* letter,
                                                        const u8** data, i64* size) {
  const CommonFieldKind k = internal::kCommonFieldKinds.kind[*p];
  i64 hdr = 0;
  i64 n = 0;
  if (k.layout == CommonLayout::kNone || !CommonFieldExtent(p, end, k, k.idBytes, &hdr, &n)) return nullptr;
  *id = LoadFieldNumber(p, k.idBytes);
  *letter = k.letter;
  *data = p + hdr;
  *size = n;
  return p + hdr + n;
}

// For the walks that read the common narrow letters alone (their callers hand every other byte to the
// full reader): the field at p (p < end) when it is a common field of a one-byte number, read as
// NextCommonField reads it but with no view to fill, so that a loop over them keeps everything in
// registers. False for any other field; else true, *next the byte behind it, or null when it would pass
// end (where the full reader breaks the walk off). Always inline: no symbol of it is ever emitted.
[[gnu::always_inline]] inline bool NarrowCommonField(const u8* p, const u8* end, const u8** next, u32* id,
                                                     const u8** data, i32* length) {
  constexpr i32 kNarrow = NumberBytes(0);
  const CommonFieldKind k = internal::kCommonFieldKinds.kind[*p];
  if (k.idBytes != kNarrow) return false;  // a wide field, or no common field (internal::kNoCommonNumber)
  i64 hdr = 0;
  i64 size = 0;
  if (!CommonFieldExtent(p, end, k, kNarrow, &hdr, &size)) {
    *next = nullptr;
    return true;
  }
  *id = LoadFieldNumber(p, kNarrow);
  *data = p + hdr;
  *length = static_cast<i32>(size);
  *next = p + hdr + size;
  return true;
}

namespace internal {

// The wide forms of the common letters, as ReadCommonField reads them: out of the narrow path's way,
// which most records take alone.
[[gnu::noinline]] inline const u8* ReadWideCommonField(const u8* p, const u8* end, u32* id, u8* letter,
                                                       const u8** data, i64* size) {
  return ReadCommonField(p, end, id, letter, data, size);
}

}  // namespace internal

// The common letters ('A'..'Z', 't', 's', 'i', 'e', '.', narrow and wide) read without the general
// path's bookkeeping: walks that only look at numbers and bytes are the hot loop of every reader. False
// when the field at *cursor (below end) is none of them or would pass end: the full reader then reads it.
inline bool NextCommonField(const u8** cursor, const u8* end, u32* id, const u8** data, i32* length,
                            u8* type, ByteRange* span) {
  const u8* p = *cursor;
  const u8* next = nullptr;
  u8 letter = 0;
  if (NarrowCommonField(p, end, &next, id, data, length)) {
    if (!next) return false;
    letter = internal::kCommonFieldKinds.kind[*p].letter;
  } else {
    if (internal::kCommonFieldKinds.kind[*p].idBytes == internal::kNoCommonNumber) return false;
    i64 size = 0;
    next = internal::ReadWideCommonField(p, end, id, &letter, data, &size);
    if (!next) return false;
    *length = static_cast<i32>(size);
  }
  if (type) *type = letter;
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
