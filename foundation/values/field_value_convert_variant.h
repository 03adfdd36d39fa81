// A variant value as the automation interfaces pass them: a type tag and one payload. Type numbers are the
// automation ones, so values stored or logged elsewhere keep their meaning. Strings are byte strings.
#pragma once

#include <string>
#include <string_view>

#include "platform/types.h"

namespace lw::foundation {

enum VariantType : u16 {
  kVtEmpty = 0,
  kVtNull = 1,
  kVtI2 = 2,
  kVtI4 = 3,
  kVtR4 = 4,
  kVtR8 = 5,
  kVtCy = 6,     // i64 count of 1/10000 units
  kVtDate = 7,   // OLE date
  kVtBstr = 8,
  kVtBool = 11,  // -1 true, 0 false
  kVtI1 = 16,
  kVtUi1 = 17,
  kVtUi2 = 18,
  kVtUi4 = 19,
  kVtI8 = 20,
};

struct Variant {
  u16 vt = kVtEmpty;
  union {
    i8 i1;
    u8 ui1;
    i16 i2;
    u16 ui2;
    i32 i4;
    u32 ui4;
    i64 i8v;
    float r4;
    f64 r8;
    i64 cy;
    f64 date;
    i16 boolean;
  };
  std::string bytes;  // kVtBstr

  Variant() : i8v(0) {}
};

// A text variant from 16-bit text: its UTF-8 (Utf16ToUtf8, lone surrogates as U+FFFD) as the bytes.
Variant WideTextVariant(std::u16string_view text);

}  // namespace lw::foundation
