// Converters from a decoded field (data, length, reported letter) to numbers, truth values, texts and
// typed values. They read at most `length` bytes at data; a field too short for its letter converts as
// 0 (or the fallback, or leaves the value untouched) instead of being read past its end.
#include <cmath>
#include <cstring>

#include "foundation/values/field_value.h"
#include "foundation/values/field_value_convert_clocale.h"
#include "foundation/values/rstring.h"
#include "records/codec/parse_global_id.h"
#include "records/client/qorn_lib_client.h"
#include "records/codec/field_iterator.h"
#include "records/codec/record_walk.h"

namespace lw::records {

using namespace ::lw::foundation;

namespace {

// Optional '-', then decimal digits up to the first other byte. Accumulates unsigned modulo 2^32: a number
// too long for 32 bits keeps its low 32 bits. *complete tells whether the parse reached the end.
u32 ParseLeadingNumber(const u8* data, i32 length, bool* complete) {
  // Complete is also true for an empty text, which reads as 0. "12ab" gives 12 with complete
  // false, and "4294967297" wraps to 1.
  const u8* p = data;
  const u8* end = data + length;
  bool neg = p < end && *p == '-';
  if (neg) ++p;
  u32 v = 0;
  for (; p < end && *p >= '0' && *p <= '9'; ++p) v = v * 10 + static_cast<u32>(*p - '0');
  if (complete) *complete = p == end;
  // Negating as unsigned lets "-2147483648" come out right without signed overflow.
  return neg ? 0u - v : v;
}

// Truncation toward zero as the processor does it: NaN and values beyond the i32 range give INT32_MIN.
i32 TruncateToI32(f64 d) {
  // The test is phrased as "not inside" so that NaN, which fails both comparisons, takes this
  // branch too. The cast below would be undefined for such values. The bounds allow for fractions:
  // 2147483647.9 still truncates to 2147483647.
  if (!(d > -2147483649.0 && d < 2147483648.0)) return INT32_MIN;
  return static_cast<i32>(d);
}

// Only the data is folded to lower case, so word must already be lower case. The data has no
// terminator, hence the length comparison first.
bool EqualsNoCase(const u8* data, i32 length, const char* word) {
  i32 n = static_cast<i32>(std::strlen(word));
  if (n != length) return false;
  for (i32 i = 0; i < n; ++i) {
    if (ToLowerAscii(static_cast<char>(data[i])) != word[i]) return false;
  }
  return true;
}

}  // namespace

// A result of 0 may be a real zero or a field that could not be converted; callers cannot tell
// them apart here.
i32 QornLibClient::FieldToLong(const u8* data, i32 length, u8 type) {
  if (!data || length < 0 || type < '!' || type > 's') return 0;
  switch (type) {
    case '!': {
      // The first number field of the body, else its first text.
      FieldView number, text;
      bool found = false;
      FieldIterator it(data, data + length);
      FieldView f;
      // A number ends the search even when a text came first: a body with text "7" followed by an
      // 'E' field of 5 gives 5. The recursion below goes one level deep, since it is never called
      // with '!'.
      while (it.Next(&f)) {
        if (f.type == 'B' || f.type == 'E' || f.type == 'I') {
          number = f;
          found = true;
          break;
        }
        if (f.type == 's' && !text.at) text = f;
      }
      if (found) return FieldToLong(number.data, number.length, number.type);
      return text.at ? FieldToLong(text.data, text.length, 's') : 0;
    }
    case '.': case 'E': case 'I': case 'e':
      return length >= 4 ? foundation::LoadI32(data) : 0;
    case 'B':
      return length >= 1 ? data[0] : 0;
    case 'i':
      return length >= 8 ? TruncateToI32(foundation::LoadF64(data)) : 0;
    case 's':
      return static_cast<i32>(ParseLeadingNumber(data, length, nullptr));
    default:
      return 0;
  }
}

// The result is not reduced to 0 or 1: a field holding 5 returns 5, so callers must test for
// nonzero.
i32 QornLibClient::FieldToBool(const u8* data, i32 length, u8 type) {
  if (!data) return 0;
  switch (type) {
    case '!': case '.': case 'E': case 'I': case 'e': case 'B':
      return FieldToLong(data, length, type);
    case 's':
      break;
    default:
      return 0;
  }
  if (length < 0) return 0;
  bool complete = false;
  i32 number = static_cast<i32>(ParseLeadingNumber(data, length, &complete));
  // A text that is a number throughout is settled here, before the words are tried. An empty text
  // counts as complete and gives 0.
  if (complete) return number;
  static const char* const kFalse[] = {"kahore", "false", "off", "no"};
  static const char* const kTrue[] = {"true", "yes", "on", "ae"};
  for (const char* w : kFalse) {
    if (EqualsNoCase(data, length, w)) return 0;
  }
  for (const char* w : kTrue) {
    if (EqualsNoCase(data, length, w)) return 1;
  }
  // Any other text starting with Y counts as true. What remains falls back on its leading digits,
  // so "3 items" gives 3 and "maybe" gives 0.
  if (length > 0 && (data[0] == 'Y' || data[0] == 'y')) return 1;
  return number;
}

u8 QornLibClient::FieldToChar(const u8* data, i32 length, u8 type) {
  // A one-character text stands for the character itself, so "7" returns the byte '7', which is
  // 55. A longer text is read as a number: "65" returns 65. Numbers outside 1 to 255 give 0.
  if (data && (type == 'B' || (type == 's' && length == 1)) && length >= 1) return data[0];
  i32 v = FieldToLong(data, length, type);
  return (v >= 1 && v <= 255) ? static_cast<u8>(v) : 0;
}

// The letter 'I' needs eight bytes here, while FieldToLong is content with four. Letters below
// 'B', such as '!' and '.', give 0.
i64 QornLibClient::FieldToInt64(const u8* data, i32 length, u8 type) {
  if (!data || length < 0 || type < 'B' || type > 's') return 0;
  switch (type) {
    case 'B':
      return length >= 1 ? data[0] : 0;
    case 'E':
      return length >= 4 ? static_cast<i64>(foundation::LoadI32(data)) : 0;
    case 'I': case 'e':
      return length >= 8 ? foundation::LoadI64(data) : 0;
    case 's': {
      // Optional '-' and the leading digits, as the 32-bit conversion reads them.
      const u8* p = data;
      const u8* end = data + length;
      bool neg = p < end && *p == '-';
      if (neg) ++p;
      u64 v = 0;
      for (; p < end && *p >= '0' && *p <= '9'; ++p) v = v * 10 + static_cast<u64>(*p - '0');
      return static_cast<i64>(neg ? 0 - v : v);
    }
    default:
      return 0;
  }
}

// The field is a flag byte, a second byte in the long form, an id of one or four bytes, then
// digits packed two to a byte. Malformed input leaves an empty text and returns 0.
i32 QornLibClient::DecimalFieldToText(const u8* data, i32 length, char* buffer, i32 size) {
  if (!buffer || size < 1) return 0;
  buffer[0] = 0;
  if (!data || length < 3) return 0;
  u8 flags = data[0];
  bool longForm = flags & wire::kDecLong;
  i32 idw = (flags & wire::kDecWideId) ? 4 : 1;
  i32 pre = 1 + (longForm ? 1 : 0);
  if (length < pre + idw + 1) return 0;
  i32 bytes = wire::DecimalDigitBytes(flags, longForm ? data[1] : 0);
  // The digit bytes that the header announces must fill the rest of the field exactly; this keeps
  // the digit loop inside the data.
  if (bytes != length - pre - idw) return 0;
  i32 intDigits = longForm ? (flags & 31) : (flags & 7);
  const u8* digits = data + pre + idw;
  char text[72];
  i32 n = 0;
  if (flags & wire::kDecNegative) text[n++] = '-';
  // With no integer digits the text starts with "0." here, and the d != 0 test in the loop
  // prevents a second point.
  if (intDigits == 0) {
    text[n++] = '0';
    text[n++] = '.';
  }
  // The high half of each byte comes first. With three integer digits, the bytes 0x12 0x34 give
  // "123.4"; with four, the point is never reached and the text is "1234".
  for (i32 d = 0; d < bytes * 2; ++d) {
    if (d == intDigits && d != 0) text[n++] = '.';
    u8 nib = (d & 1) ? (digits[d / 2] & 15) : (digits[d / 2] >> 4);
    text[n++] = static_cast<char>('0' + (nib > 9 ? 0 : nib));
  }
  if (n > size - 1) n = size - 1;
  std::memcpy(buffer, text, static_cast<size_t>(n));
  buffer[n] = 0;
  return n;
}

// The fallback is used only for 'A' and for a text that is empty or longer than 33 bytes. Null
// data and other unusable fields give 0.0.
f64 QornLibClient::FieldToDouble(const u8* data, i32 length, u8 type, f64 fallback) {
  if (!data) return 0.0;
  switch (type) {
    case '#': {
      char text[72];
      if (DecimalFieldToText(data, length, text, sizeof text) == 0) return 0.0;
      return ParseDoubleC(text);
    }
    case 'i':
      return length >= 8 ? foundation::LoadF64(data) : 0.0;
    case '.': case 'y': {
      FieldValue v;
      FieldToValue(data, length, type, &v);
      return v.GetDouble();
    }
    case 'A':
      return fallback;
    case 's': {
      if (length < 1 || length > 33) return fallback;
      // Zero-filling supplies the terminator that the field itself lacks; 33 bytes at most are
      // copied into 36.
      char text[36] = {};
      std::memcpy(text, data, static_cast<size_t>(length));
      return ParseDoubleC(text);
    }
    default:
      return static_cast<f64>(FieldToLong(data, length, type));
  }
}

// Returns 1 with all 32 bytes filled, or 0 with out untouched. The text is parsed into local words
// first, so a failed parse cannot leave a partial id behind.
i32 QornLibClient::FieldToGlobalId(const u8* data, i32 length, u8 type, u8 out[32]) {
  if (!data) return 0;
  if (type == '8' && length == 32) {
    std::memcpy(out, data, 32);
    return 1;
  }
  // The limit leaves room in text for the terminator at index 229.
  if (type == 's' && length >= 0 && length <= 229) {
    char text[232];
    std::memcpy(text, data, static_cast<size_t>(length));
    text[length] = 0;
    i32 words[8];
    if (!ParseGlobalId(text, words)) return 0;
    std::memcpy(out, words, 32);
    return 1;
  }
  return 0;
}

// Unusable input leaves the value as it was, so a caller that reuses one value may still see the
// previous field's content.
void QornLibClient::FieldToValue(const u8* data, i32 length, u8 type, FieldValue* value) {
  if (!value) return;
  // Tested before the null check on data, because an empty field is valid even without a pointer:
  // texts become empty, other letters null.
  if (length == 0) {
    if (type == 's' || type == 't') {
      value->SetText("", 0);
    } else {
      value->SetNull();
    }
    return;
  }
  if (!data || length < 0) return;
  switch (type) {
    case '.': {
      if (length < 4) return;
      u32 w = foundation::LoadU32(data);
      BrokenDownTime bt;
      // The year is a 6-bit two's-complement offset from 2005 in the top bits.
      bt.years_since_1900 = (static_cast<i32>(w) >> 26) + wire::kDateYearBase - 1900;
      // The packed month counts from 1, the structure's from 0. For the year, top bits 111111 mean
      // -1, so 2004, stored as 104.
      bt.month = static_cast<i32>((w >> 22) & 15) - 1;
      bt.day = static_cast<i32>((w >> 17) & 31);
      bt.hour = static_cast<i32>((w >> 12) & 31);
      bt.minute = static_cast<i32>((w >> 6) & 63);
      bt.second = static_cast<i32>(w & 63);
      // Weekday and day of the year are not computed, so readers must not rely on them. The -1
      // below marks daylight saving as unknown.
      bt.day_of_week = 0;
      bt.day_of_year = 0;
      bt.dst = -1;
      // Held inline with its length, so that a reader of the value's bytes finds exactly the structure.
      value->SetBytes(&bt, static_cast<u32>(sizeof bt));
      // The tags are written after SetBytes so that they replace whatever it stored there.
      value->type = kFvBrokenTime;
      value->subtype = kFvsOleDate;
      return;
    }
    case 'B': case 'C': case 'D': case 'E': {
      // The letter itself encodes the width: 'B' is one byte, 'C' two, 'D' three and 'E' four.
      i32 size = type - 'A';
      if (length < size) return;
      value->SetLong(static_cast<i32>(LoadUVar(data, size)));
      return;
    }
    case 'e':
      if (length >= 8) value->SetLong64(foundation::LoadI64(data));
      return;
    case 'i':
      if (length >= 8) value->SetDouble(foundation::LoadF64(data));
      return;
    case 's': case 't':
      value->SetText(data, static_cast<u32>(length));
      return;
    default:
      value->DecodeWire(wire::WireLetter(type), data, length);
      return;
  }
}

// The subtype matters only for the eight-byte letters 'I' and 'i', whose bytes may hold a date, a
// money amount or a double. Unlike in FieldToValue, an empty text becomes null here.
void QornLibClient::FieldToValueAs(const u8* data, i32 length, u8 type, FieldValue* value, i32 subtype) {
  if (!value) return;
  if (length == 0) {
    value->SetNull();
    return;
  }
  if (!data || length < 0 || type < 'B' || type > 's') return;
  switch (type) {
    // No length test is needed, since zero and negative lengths have already returned.
    case 'B':
      value->SetLong(data[0]);
      return;
    case 'E':
      if (length >= 4) value->SetLong(foundation::LoadI32(data));
      return;
    case 'I': case 'i': {
      if (length < 8) return;
      if (subtype == kFvsOleDate) {
        value->SetDate(foundation::LoadF64(data));
      } else if (subtype == kFvsMoney) {
        value->SetMoneyAt(data);
      } else {
        value->SetDouble(foundation::LoadF64(data));
      }
      return;
    }
    case 'e':
      if (length >= 8) value->SetLong64(foundation::LoadI64(data));
      return;
    case 's':
      value->SetText(data, static_cast<u32>(length));
      return;
    default:
      return;
  }
}

// Goes through FieldToValue, so the text follows the typed value and a field that cannot be
// decoded is converted from a newly constructed one.
RString QornLibClient::FieldToRString(const u8* data, i32 length, u8 type) {
  FieldValue v;
  FieldToValue(data, length, type, &v);
  RString s;
  s.AssignValue(v);
  return s;
}

}  // namespace lw::records
