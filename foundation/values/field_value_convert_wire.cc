// FieldValue from wire fields and into the compact binary form of reply sets.
//
// Value layouts of the letters handled here (all little-endian):
//   'E' i32 (4)           'I' money i64 (8)      'e' i64 (8)       'i' IEEE double (8)
//   '.' packed local date-time u32 (4): bits 31-26 year - 2005 as a 6-bit two's-complement number (so
//       only the years 1973..2036 can be carried), 25-22 month 1-12, 21-17 day, 16-12 hour, 11-6 minute,
//       5-0 second
//   'y' u16 year, month, day, hour, minute, second (signed bytes), u16 milliseconds (9 used)
//   '#' flags [count] field-number BCD...: flags 0x80 negative, 0x40 four-byte field number, 0x20 long form
//   'j' b0 (bits 0-1 field-number width - 1, bits 2-3 subtype width - 1), field number, value type,
//       subtype, value
// Every reader checks the length first: a field shorter than its letter needs becomes null.
#include <cstring>

#include "foundation/encoding/little_endian.h"
#include "foundation/values/field_value.h"

namespace lw::foundation {

namespace {

// Up to 64 digits, a sign, a point and "0.".
constexpr i32 kMaxDecimalDigits = 64;
// The most bytes a bit string can hold with its bit count still an i32.
constexpr i32 kMaxBitStringBytes = INT32_MAX / 8;

}  // namespace

namespace {

// Each reader below sets v from one letter's value bytes (n of them, src not null when n > 0) and returns
// false when the bytes are too short for the letter: the value then becomes null.

bool DecodePackedDate(FieldValue* v, const u8* src, i32 n) {
  if (n < 4) return false;
  const BrokenDownTime t = PackedDateToBrokenDownTime(LoadU32(src));
  v->Release();
  v->type = kFvBrokenTime;
  // A stale text subtype would make the date print as (empty) text.
  v->subtype = kFvsRaw;
  std::memcpy(v->data, &t, sizeof t);
  return true;
}

bool DecodeDateTime(FieldValue* v, const u8* src, i32 n) {
  if (n < 9) return false;
  SystemTime st;
  st.year = LoadU16(src);
  st.month = static_cast<u16>(static_cast<i8>(src[2]));
  st.day = static_cast<u16>(static_cast<i8>(src[3]));
  st.hour = static_cast<u16>(static_cast<i8>(src[4]));
  st.minute = static_cast<u16>(static_cast<i8>(src[5]));
  st.second = static_cast<u16>(static_cast<i8>(src[6]));
  st.milliseconds = LoadU16(src + 7);
  st.day_of_week = 0;
  v->SetSystemTime(st);
  v->subtype = kFvsRaw;
  return true;
}

// '#': the digits as text, with a sign and a point.
bool DecodeDecimal(FieldValue* v, const u8* src, i32 n) {
  if (n < 1) return false;
  const u8 b0 = src[0];
  i32 pos = 1;
  i32 digits_before_point, bcd_bytes;
  if (b0 & 0x20) {
    if (n < 2) return false;
    digits_before_point = b0 & 31;
    bcd_bytes = (src[1] & 31) + 1;
    pos = 2;
  } else {
    digits_before_point = b0 & 7;
    bcd_bytes = ((b0 >> 3) & 3) + 1;
  }
  pos += (b0 & 0x40) ? 4 : 1;
  if (n < pos) return false;
  if (bcd_bytes > n - pos) bcd_bytes = n - pos;  // never past the field's end
  char text[kMaxDecimalDigits + 4];
  i32 out = 0;
  if (b0 & 0x80) text[out++] = '-';
  const i32 total = 2 * bcd_bytes;
  for (i32 i = 0; i < total && i < kMaxDecimalDigits; ++i) {
    if (i == digits_before_point) {
      if (i == 0) text[out++] = '0';
      text[out++] = '.';
    }
    const u8 byte = src[pos + i / 2];
    const u8 nibble = (i % 2 == 0) ? (byte >> 4) : (byte & 15);
    text[out++] = static_cast<char>('0' + nibble);
  }
  v->SetText(text, static_cast<u32>(out));
  return true;
}

// The value of a 'j' field of the value type, from its `rest` bytes at src.
bool DecodeTypedBytes(FieldValue* v, u8 value_type, const u8* src, i32 rest) {
  switch (value_type) {
    case kFvLong:
      if (rest < 4) return false;
      v->SetLong(static_cast<i32>(LoadU32(src)));
      return true;
    case kFvLong64:
      if (rest < 8) return false;
      v->SetLong64(static_cast<i32>(LoadU32(src)), static_cast<i32>(LoadU32(src + 4)));
      return true;
    case kFvDouble:
      if (rest < 8) return false;
      v->SetDouble(LoadF64(src));
      return true;
    case kFvUnset:
    case kFvNull:
      // Types without bytes keep none: a value of these types is copied whole, so a heap copy here would
      // be shared by the copy.
      v->SetNull();
      v->type = value_type;
      return true;
    case kFvBrokenTime:
    case kFvSystemTime: {
      // These types are read from the data area itself, so their bytes must stay inline and within the
      // structure's size; what the field does not carry reads as zero, never as stale bytes.
      const i32 cap = value_type == kFvBrokenTime ? static_cast<i32>(sizeof(BrokenDownTime))
                                                  : static_cast<i32>(sizeof(SystemTime));
      const i32 take = rest < cap ? rest : cap;
      v->SetBytes(src, static_cast<u32>(take));
      std::memset(v->data + take, 0, static_cast<size_t>(cap - take));
      v->type = value_type;
      return true;
    }
    case kFvBits: {
      // A bit string's length counts bits: the field's bytes are all its bits.
      const i32 take = rest < kMaxBitStringBytes ? rest : kMaxBitStringBytes;
      v->SetBytes(src, static_cast<u32>(take));
      v->type = value_type;
      v->length = take * 8;
      return true;
    }
    default:
      v->SetBytes(src, static_cast<u32>(rest));
      v->type = value_type;
      return true;
  }
}

// 'j': flags, field number, value type, subtype, then the value.
bool DecodeTypedValue(FieldValue* v, const u8* src, i32 n) {
  const i32 number_width = (src[0] & 3) + 1;
  const i32 subtype_width = ((src[0] >> 2) & 3) + 1;
  i32 pos = 1 + number_width;
  if (n < pos + 1 + subtype_width) return false;
  const u8 value_type = src[pos++];
  u32 field_subtype = 0;
  for (i32 i = 0; i < subtype_width; ++i) field_subtype |= static_cast<u32>(src[pos + i]) << (8 * i);
  pos += subtype_width;
  if (!DecodeTypedBytes(v, value_type, src + pos, n - pos)) return false;
  v->subtype = field_subtype;
  return true;
}

}  // namespace

void FieldValue::DecodeWire(char letter, const u8* src, i32 n) {
  if (n < 0 || (!src && n > 0)) n = 0;
  bool read = true;
  switch (letter) {
    case 'A':
      SetNull();
      return;
    case 'E':
      if ((read = n >= 4)) SetLong(static_cast<i32>(LoadU32(src)));
      break;
    case 'I':
      if ((read = n >= 8)) SetMoney(static_cast<i32>(LoadU32(src)), static_cast<i32>(LoadU32(src + 4)));
      break;
    case 'e':
      if ((read = n >= 8)) SetLong64(static_cast<i32>(LoadU32(src)), static_cast<i32>(LoadU32(src + 4)));
      break;
    case 'i':
      if ((read = n >= 8)) SetDouble(LoadF64(src));
      break;
    case 's':
      SetText(src ? static_cast<const void*>(src) : "", static_cast<u32>(n));
      return;
    case '.':
      read = DecodePackedDate(this, src, n);
      break;
    case 'y':
      read = DecodeDateTime(this, src, n);
      break;
    case '#':
      read = DecodeDecimal(this, src, n);
      break;
    case 'j':
      if (n < 3) return;  // too short to say anything: unchanged
      read = DecodeTypedValue(this, src, n);
      break;
    default:
      SetText(src ? static_cast<const void*>(src) : "", static_cast<u32>(n));
      type = kFvBytes;
      subtype = kFvsRaw;
      return;
  }
  if (!read) SetNull();
}

i32 FieldValue::EncodeCompact(u8** cursor, u8* end) const {
  if (!cursor || !*cursor || !end || end <= *cursor) return 0;
  u8* p = *cursor;
  const size_t room = static_cast<size_t>(end - p);
  auto put_double = [&](f64 d) {
    if (room < 9) return 0;
    p[0] = 16;
    std::memcpy(p + 1, &d, 8);
    *cursor = p + 9;
    return 1;
  };
  if (type == kFvUnset || type == kFvNull) {
    p[0] = 0xFD;
    *cursor = p + 1;
    return 1;
  }
  if (type == kFvLong) {
    if (room < 5) return 0;
    p[0] = 4;
    std::memcpy(p + 1, data, 4);
    *cursor = p + 5;
    return 1;
  }
  if (subtype == kFvsMoney) {
    if (type == kFvLong64) return put_double(static_cast<f64>(GetLong64()) / 10000.0);
    if (type == kFvDouble) return put_double(GetDoubleRaw());
    return 0;
  }
  if (type == kFvDouble && (subtype == kFvsFloat || subtype == kFvsOleDate)) return put_double(GetDoubleRaw());
  if (subtype == kFvsText || subtype == kFvsPreformatted || subtype == kFvsTextVariant) {
    const i32 n = GetByteCount() > 0 ? GetByteCount() : 0;
    if (room < static_cast<size_t>(n) + 5) return 0;
    p[0] = 32;
    const u32 len = static_cast<u32>(n);
    std::memcpy(p + 1, &len, 4);
    if (n) std::memcpy(p + 5, GetStoredBytes(), static_cast<size_t>(n));
    *cursor = p + 5 + n;
    return 1;
  }
  if (type == kFvBytes && subtype == kFvsRaw && length == 0) {
    p[0] = 0xFD;
    *cursor = p + 1;
    return 1;
  }
  return 0;
}

}  // namespace lw::foundation
