// The one-byte-marker encoding of column files (the compact value codes):
//   FD null | 13 / 14 / 15 the integers 0, 1, -1 | 01 u8 | 02 u16 | 04 i32 | 10 double | 11 money
//   12 OLE date | 21 empty text | 22 u8 length + text | 20 u32 length + text | FE a type with no form
// Readers take 01 and 02 as unsigned, so a negative number is always written with 04.
#pragma once

#include <string>
#include <vector>

#include "platform/types.h"

namespace lw::foundation {
struct Variant;
}

namespace lw::data {

// 13, 14, 15, 01 (2 to 127) or 04.
void EncodeColumnLong(i32 value, std::vector<u8>* out);
// 21, 22 (1 to 255 bytes) or 20 (256 bytes or more); false, nothing written, for texts of 2^31 bytes or
// more.
bool EncodeColumnText(const char* text, size_t length, std::vector<u8>* out);
// A variant by its type: 8-bit integers 01, 16-bit 02 (04 when negative), 32-bit integers 13/14/15/01
// (2-127)/02 (128-32766)/04, doubles and money 0 as 13 (and 1.0 as 14), dates 12, booleans 13/14, texts
// (8-bit, trailing white space removed) as EncodeColumnText; empty and null FD; other types FE.
void EncodeColumnVariant(const foundation::Variant& value, std::vector<u8>* out);

// The packed decimal of compact code 22 from its (up to) four payload bytes, lowest nibble first: digits
// 0-9, one point nibble 10-15 (odd: negative) that also ends the value (p - 10) / 2 bytes after the byte
// holding it. *bytes = the payload bytes read (1 to 4).
f64 DecodePackedDecimal(u32 word, i32* bytes);

}  // namespace lw::data
