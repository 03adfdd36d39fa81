// The narrow common fields of the letters most records are made of, for the walks that check or search
// records from other processes field by field.
#pragma once

#include "platform/types.h"
#include "records/codec/field_reader.h"

namespace lw::records {

// wire::NarrowCommonField of a field whose type byte is known to be `kLetter`: the table entry (a common
// letter's is the same in the exported table and the readers' own) and the layout's branches are
// constants then, and a short text, a text or a long costs a few instructions.
template <u8 kLetter>
[[gnu::always_inline]] inline bool NarrowLetterField(const u8* p, const u8* end, const u8** next, u32* id,
                                                     const u8** data, i32* length) {
  constexpr wire::CommonFieldKind k = wire::kCommonFields.kind[kLetter];
  static_assert(k.layout != wire::CommonLayout::kNone && k.idBytes == 1, "a narrow common letter");
  i64 head = 0;
  i64 size = 0;
  if (!wire::CommonFieldExtent(p, end, k, 1, &head, &size)) {
    *next = nullptr;
    return true;
  }
  *id = wire::LoadFieldNumber(p, 1);
  *data = p + head;
  *length = static_cast<i32>(size);
  *next = p + head + size;
  return true;
}

// wire::NarrowCommonField (the same answer for every byte), the letters a request's envelope and most
// records are written with ('t', 's', 'E') tried first by their own readers.
[[gnu::always_inline]] inline bool NarrowCommonFieldQuick(const u8* p, const u8* end, const u8** next, u32* id,
                                                          const u8** data, i32* length) {
  switch (*p) {
    case 't':
      return NarrowLetterField<'t'>(p, end, next, id, data, length);
    case 'E':
      return NarrowLetterField<'E'>(p, end, next, id, data, length);
    case 's':
      return NarrowLetterField<'s'>(p, end, next, id, data, length);
    default:
      return wire::NarrowCommonField(p, end, next, id, data, length);
  }
}

}  // namespace lw::records
