// Readers of compact values: into a typed value, located in place, as text and as picture text.
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/encoding/ascii.h"
#include "foundation/values/field_value.h"
#include "foundation/values/rdatetime_format.h"
#include "foundation/values/rdatetime_types.h"
#include "records/codec/compact_value.h"
#include "records/client/qorn_lib_client.h"

namespace lw::records {

using namespace ::lw::foundation;

namespace {

// These three have static storage so that PeekCompactValue can return a pointer to four real bytes
// for values that the code byte alone expresses. Such a pointer does not depend on the record
// buffer.
constexpr i32 kConstZero = 0;
constexpr i32 kConstOne = 1;
constexpr i32 kConstMinusOne = -1;
// Writers put this where a value cannot be encoded; readers take it as a one-byte null.
constexpr u8 kCannotEncode = 0xFE;

// Copies n bytes of text into buffer, cut to size - 1 and terminated; returns the length written.
i32 PutText(const char* text, i64 n, char* buffer, i32 size) {
  // Without room for the terminator nothing is written. Otherwise the text is cut silently: eight
  // characters into size 5 give w = 4, with the terminator at buffer[4].
  if (size < 1) return 0;
  i64 w = n < size - 1 ? n : size - 1;
  if (w > 0) std::memcpy(buffer, text, static_cast<size_t>(w));
  buffer[w] = 0;
  return static_cast<i32>(w);
}

i32 DoubleText(f64 v, char* out, i32 size) {
  // "%f" in the C locale whatever the process locale.
  char buf[400];
  // Always six decimals, so 1.5 becomes "1.500000". The largest finite value has 309 integer
  // digits; with sign, point and decimals that is 317 characters, which fits in buf.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6);
  if (r.ec != std::errc()) return PutText("0.000000", 8, out, size);
  return PutText(buf, r.ptr - buf, out, size);
}

// A date that cannot be converted becomes an empty text, not an error. A null or empty picture
// selects the default short date.
i32 DateText(f64 oleDate, const char* picture, char* out, i32 size) {
  SystemTime st;
  if (!OleDateToSystemTime(&st, oleDate)) return PutText("", 0, out, size);
  return FormatDatePicture(st, picture && *picture ? picture : kDefaultShortDatePicture, out, size);
}

i32 LongText(i64 v, char* out, i32 size) {
  char buf[24];
  i32 n = std::snprintf(buf, sizeof buf, "%" PRId64, v);
  return PutText(buf, n, out, size);
}

}  // namespace

// Decodes one value at *cursor and moves the cursor past it. Bad input sets the value to null, so
// the caller gets no error code. At the end the cursor stays where it is; in the other cases it
// advances, so a loop over a damaged record still finishes.
void QornLibClient::ReadCompactValue(const u8** cursor, const u8* end, FieldValue* value) {
  if (!cursor || !*cursor || !value) return;
  const u8* p = *cursor;
  if (p >= end) {
    value->SetNull();
    return;
  }
  if (p[0] == kCannotEncode) {
    value->SetNull();
    *cursor = p + 1;
    return;
  }
  // The size counts the code byte too and is checked against end, so the loads in the switch need
  // no bounds checks of their own.
  i64 size = compact::ValueSize(p, end);
  if (size < 0) {
    value->SetNull();
    // An unknown code is stepped over; a value cut off by the end leaves nothing more to read.
    bool known = p[0] <= 4 || (p[0] >= 16 && p[0] <= 22) || (p[0] >= 32 && p[0] <= 34);
    *cursor = known ? end : p + 1;
    return;
  }
  const u8* v = p + 1;
  switch (p[0]) {
    case compact::kU8: value->SetLong(v[0]); break;
    case compact::kU16: value->SetLong(foundation::LoadU16(v)); break;
    case compact::kI32: value->SetLong(foundation::LoadI32(v)); break;
    case compact::kZero: value->SetLong(0); break;
    case compact::kOne: value->SetLong(1); break;
    case compact::kMinusOne: value->SetLong(-1); break;
    case compact::kDouble: value->SetDouble(foundation::LoadF64(v)); break;
    case compact::kMoney: value->SetMoneyAt(v); break;
    case compact::kDate: value->SetDate(foundation::LoadF64(v)); break;
    case compact::kNibbleDecimal:
      value->SetDouble(compact::NibbleDecimalToDouble(compact::ReadNibbleDecimal(v, end)));
      break;
    // The long form has a four-byte length before its characters, the short form a single length
    // byte, hence the different offsets from v.
    case compact::kText32: value->SetText(v + 4, LoadU32(v)); break;
    case compact::kText8: value->SetText(v + 1, v[0]); break;
    case compact::kEmptyText: value->SetText("", 0); break;
    // The value keeps whatever it held before; just the cursor moves.
    case compact::kNoValue: break;
    default: value->SetNull(); break;
  }
  *cursor = p + size;
}

// Points at the value's bytes instead of copying them, so the result is valid only as long as the
// record buffer, constants aside. Returns 1 for a value, 2 for kNoValue and 0 otherwise. A 0 has
// two meanings: the cursor has moved past a null or a nibble decimal, or it has not moved because
// nothing whole could be read.
i32 QornLibClient::PeekCompactValue(const u8** cursor, const u8* end, const u8** data, i32* length, i32* kind) {
  if (!cursor || !*cursor || *cursor >= end) return 0;
  const u8* p = *cursor;
  if (p[0] == kCannotEncode) {
    *cursor = p + 1;  // a null: nothing to point at
    return 0;
  }
  i64 size = compact::ValueSize(p, end);
  // Unlike ReadCompactValue, an unknown or cut-off value leaves the cursor in place.
  if (size < 0) return 0;
  *cursor = p + size;
  const u8* v = p + 1;
  // Each output is optional. The kinds given below are 2 text, 3 double, 4 integer, 5 date and 6
  // money.
  auto give = [&](const u8* d, i32 n, i32 k) {
    if (data) *data = d;
    if (length) *length = n;
    if (kind) *kind = k;
    return 1;
  };
  switch (p[0]) {
    // Integers keep their stored width, so the caller must load 1, 2 or 4 bytes according to the
    // length.
    case compact::kU8: return give(v, 1, 4);
    case compact::kU16: return give(v, 2, 4);
    case compact::kI32: return give(v, 4, 4);
    case compact::kZero: return give(reinterpret_cast<const u8*>(&kConstZero), 4, 4);
    case compact::kOne: return give(reinterpret_cast<const u8*>(&kConstOne), 4, 4);
    case compact::kMinusOne: return give(reinterpret_cast<const u8*>(&kConstMinusOne), 4, 4);
    case compact::kDouble: return give(v, 8, 3);
    case compact::kMoney: return give(v, 8, 6);
    case compact::kDate: return give(v, 8, 5);
    case compact::kText32: return give(v + 4, static_cast<i32>(LoadU32(v)), 2);
    case compact::kText8: return give(v + 1, v[0], 2);
    case compact::kEmptyText: return give(v, 0, 2);
    // Sets only the length; data and kind keep what the caller put there, so they need a value
    // before the call.
    case compact::kNoCompactForm:
      if (length) *length = 0;
      return 1;
    case compact::kNoValue: return 2;
    default: return 0;  // null and the nibble decimal have no bytes to point at
  }
}

// Returns 1 when text was written, 2 for kNoValue and 0 for failure or null. On 0 the cursor does
// not move, and on 0 or 2 the buffer is untouched. A text cut to fit still returns 1.
i32 QornLibClient::CompactValueToText(const u8** cursor, const u8* end, char* buffer, i32 size) {
  if (!cursor || !*cursor || *cursor >= end || !buffer || size < 1) return 0;
  const u8* p = *cursor;
  i64 n = compact::ValueSize(p, end);
  if (n < 0) return 0;
  const u8* v = p + 1;
  switch (p[0]) {
    case compact::kU8: LongText(v[0], buffer, size); break;
    case compact::kU16: LongText(foundation::LoadU16(v), buffer, size); break;
    case compact::kI32: LongText(foundation::LoadI32(v), buffer, size); break;
    case compact::kZero: PutText("0", 1, buffer, size); break;
    case compact::kOne: PutText("1", 1, buffer, size); break;
    case compact::kMinusOne: PutText("-1", 2, buffer, size); break;
    case compact::kDouble: DoubleText(foundation::LoadF64(v), buffer, size); break;
    case compact::kMoney: compact::MoneyToText(foundation::LoadI64(v), buffer, size); break;
    case compact::kDate: DateText(foundation::LoadF64(v), nullptr, buffer, size); break;
    case compact::kNibbleDecimal:
      compact::NibbleDecimalToText(compact::ReadNibbleDecimal(v, end), buffer, size);
      break;
    case compact::kText32: PutText(reinterpret_cast<const char*>(v + 4), LoadU32(v), buffer, size); break;
    // Short and empty texts are texts too: column files and packed rows write them.
    case compact::kText8: PutText(reinterpret_cast<const char*>(v + 1), v[0], buffer, size); break;
    case compact::kEmptyText: case compact::kNoCompactForm: PutText("", 0, buffer, size); break;
    case compact::kNoValue: *cursor = p + n; return 2;
    default: return 0;
  }
  *cursor = p + n;
  return 1;
}

namespace {


// Renders number text through a picture: '#' the sign and leading digits, '0' one character, "T#" the
// leading digits in groups of three, 'Z' nothing at all for a zero number (else as '#'); any other
// picture character is copied and matches the same number character.
void ApplyPicture(const char* num, const char* picture, char* out, i32 size) {
  // As an example, "1234567.5" through "T#.00" gives "1,234,567.50": T# takes the grouped digits,
  // '.' matches the point, the first '0' takes the 5 and the second finds the number used up.
  std::string r;
  const char* q = num;
  auto copyDigits = [&](bool groups) {
    // The sign goes out before the digits are counted, so it does not shift the groups: "-1234"
    // becomes "-1,234". The i > 0 test keeps "123456" from starting with a comma.
    if (*q == '-') r += *q++;
    const char* s = q;
    while (IsCDigit(*q)) ++q;
    i32 n = static_cast<i32>(q - s);
    for (i32 i = 0; i < n; ++i) {
      if (groups && n >= 4 && i > 0 && (n - i) % 3 == 0) r += ',';
      r += s[i];
    }
  };
  for (const char* c = picture; *c; ++c) {
    switch (*c) {
      case 'Z': {
        // Looks at the whole number from its start, not at what is left of it, so "0.0000" yields
        // an empty text and drops anything already collected in r.
        const char* s = num;
        while (*s == '0' || *s == '.') ++s;
        if (!*s) {
          out[0] = 0;
          return;
        }
      }
        [[fallthrough]];
      case '#':
        if (!*q) {
          r += '0';
        } else {
          copyDigits(false);
        }
        break;
      case '0':
        r += *q ? *q++ : '0';
        break;
      case 'T':
        if (!*q) {
          r += 'T';
        } else if (c[1] == '#') {
          copyDigits(true);
          ++c;
        }
        break;
      default:
        r += *c;
        // A literal is printed whether or not it matches; the number advances only on a match, so
        // a prefix such as '$' uses up no digit.
        if (*q == *c) ++q;
        break;
    }
  }
  // Number characters beyond the picture are dropped, not rounded: "12.3456" through "#.00" gives
  // "12.34".
  PutText(r.data(), static_cast<i64>(r.size()), out, size);
}

}  // namespace

i32 QornLibClient::CompactValueToPictureText(const u8** cursor, const u8* end, char* buffer, i32 size,
                                             const char* picture) {
  if (!cursor || !*cursor || *cursor >= end || !buffer || size < 1) return 0;
  const u8* p = *cursor;
  i64 n = compact::ValueSize(p, end);
  // Only these three codes use the picture. The shorter integers and the constants zero, one and
  // minus one go through the plain conversion, as do texts and cut-off values.
  if (n < 0 || (p[0] != compact::kI32 && p[0] != compact::kMoney && p[0] != compact::kDate)) {
    return CompactValueToText(cursor, end, buffer, size);
  }
  const u8* v = p + 1;
  if (p[0] == compact::kDate) {
    DateText(foundation::LoadF64(v), picture, buffer, size);
  } else {
    char num[40];
    if (p[0] == compact::kI32) {
      LongText(foundation::LoadI32(v), num, sizeof num);
    } else {
      compact::MoneyToText(foundation::LoadI64(v), num, sizeof num);
    }
    // An empty picture would render as an empty text, so the number is written unformatted
    // instead.
    if (!picture || !*picture) {
      PutText(num, static_cast<i64>(std::strlen(num)), buffer, size);
    } else {
      ApplyPicture(num, picture, buffer, size);
    }
  }
  *cursor = p + n;
  return 1;
}

}  // namespace lw::records
