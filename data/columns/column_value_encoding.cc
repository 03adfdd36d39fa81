/*
 * Appends single values to a byte vector as a marker byte and its payload, with one-byte forms for
 * common values such as 0 and 1, and decodes packed decimals to doubles. EncodeColumnVariant
 * switches on the variant's type, handing 32-bit integers to PutSmallOrI32 and strings to
 * EncodeColumnText. The encoders keep no state and only append, so values lie in the vector in
 * call order.
 */
#include "data/columns/column_value_encoding.h"

#include <cstring>

#include "foundation/values/field_value_convert_variant.h"

namespace lw::data {

using foundation::Variant;

namespace {

void Put(std::vector<u8>* out, u8 marker, const void* data, size_t n) {
  out->push_back(marker);
  const u8* p = static_cast<const u8*>(data);
  out->insert(out->end(), p, p + n);
}

void PutI32(std::vector<u8>* out, i32 v) { Put(out, 0x04, &v, 4); }

void PutSmallOrI32(std::vector<u8>* out, i32 v) {
  if (v == 0) return out->push_back(0x13);
  if (v == 1) return out->push_back(0x14);
  if (v == -1) return out->push_back(0x15);
  if (v >= 2 && v <= 127) {
    const u8 b = static_cast<u8>(v);
    return Put(out, 0x01, &b, 1);
  }
  // 32767 and above fall through to the four-byte form, as do negatives below -1.
  if (v >= 128 && v <= 32766) {
    const u16 w = static_cast<u16>(v);
    return Put(out, 0x02, &w, 2);
  }
  PutI32(out, v);
}

}  // namespace

// Unlike PutSmallOrI32 this has no two-byte form, so 200 takes marker 04 and four bytes.
void EncodeColumnLong(i32 value, std::vector<u8>* out) {
  if (value == 0) return out->push_back(0x13);
  if (value == 1) return out->push_back(0x14);
  if (value == -1) return out->push_back(0x15);
  if (value >= 2 && value <= 127) {
    const u8 b = static_cast<u8>(value);
    return Put(out, 0x01, &b, 1);
  }
  PutI32(out, value);
}

bool EncodeColumnText(const char* text, size_t length, std::vector<u8>* out) {
  if (!text || length == 0) {
    out->push_back(0x21);
    return true;
  }
  // Tested before any marker goes out, so a refused text leaves the vector as it was.
  if (length > INT32_MAX) return false;
  if (length <= 255) {
    out->push_back(0x22);
    out->push_back(static_cast<u8>(length));
  } else {
    const u32 n = static_cast<u32>(length);
    Put(out, 0x20, &n, 4);
  }
  out->insert(out->end(), text, text + length);
  return true;
}

void EncodeColumnVariant(const Variant& v, std::vector<u8>* out) {
  switch (v.vt) {
    case foundation::kVtEmpty:
    case foundation::kVtNull: return out->push_back(0xFD);
    case foundation::kVtUi1: return Put(out, 0x01, &v.ui1, 1);
    case foundation::kVtI1:
      if (v.i1 >= 0) return Put(out, 0x01, &v.i1, 1);
      // Widening to i32 keeps the sign, so -5 is written as 04 and the four bytes of -5.
      return PutI32(out, v.i1);
    case foundation::kVtUi2: return Put(out, 0x02, &v.ui2, 2);
    case foundation::kVtI2:
      if (v.i2 >= 0) return Put(out, 0x02, &v.i2, 2);
      return PutI32(out, v.i2);
    case foundation::kVtI4: return PutSmallOrI32(out, v.i4);
    // A true stored as -1 also gives 14, where the integer path would write 15.
    case foundation::kVtBool: return out->push_back(v.boolean ? 0x14 : 0x13);
    case foundation::kVtR8:
      if (v.r8 == 0.0) return out->push_back(0x13);
      if (v.r8 == 1.0) return out->push_back(0x14);
      return Put(out, 0x10, &v.r8, 8);
    case foundation::kVtCy:
      if (v.cy == 0) return out->push_back(0x13);
      return Put(out, 0x11, &v.cy, 8);
    case foundation::kVtDate: return Put(out, 0x12, &v.date, 8);
    case foundation::kVtBstr: {
      // Only the count shrinks; a string of nothing but white space reaches 0 and is written as
      // 21.
      size_t n = v.bytes.size();
      while (n > 0 && (v.bytes[n - 1] == ' ' || v.bytes[n - 1] == '\t' || v.bytes[n - 1] == '\r' ||
                       v.bytes[n - 1] == '\n')) {
        --n;
      }
      if (!EncodeColumnText(v.bytes.data(), n, out)) out->push_back(0xFE);
      return;
    }
    default: return out->push_back(0xFE);
  }
}

// Without a point, all eight digits are read and four bytes reported. For 0x05C1 the digit 1 comes
// first, then point 12 at k = 1 ends the value after 0 + 1 + 1 = 2 bytes, and the digit 5 adds
// 0.5: the result is 1.5. With D in place of C it is -1.5.
f64 DecodePackedDecimal(u32 word, i32* bytes) {
  f64 value = 0;
  f64 scale = 0;  // 0 before the point; after it the weight of the next digit
  bool negative = false;
  i32 used = 4;
  for (i32 k = 0; k < 8; ++k) {
    const u32 nibble = (word >> (4 * k)) & 0xF;
    if (nibble >= 10) {
      if (scale != 0) break;  // a second point ends the number
      negative = (nibble & 1) != 0;
      scale = 0.1;
      const i32 end = k / 2 + 1 + static_cast<i32>((nibble - 10) / 2);
      used = end > 4 ? 4 : end;
      continue;
    }
    if (scale == 0) {
      value = value * 10 + nibble;
    } else {
      if (k / 2 >= used) break;
      value += nibble * scale;
      scale /= 10;
    }
  }
  if (bytes) *bytes = used;
  return negative ? -value : value;
}

}  // namespace lw::data
