// Writers of the composite letters: packed decimals '#', date-times '.' and 'y', typed values 'j',
// fields chosen by a FieldValue's kind, and the copy of a decoded field with its '*' group.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "foundation/values/field_value.h"
#include "foundation/values/field_value_convert_clocale.h"
#include "foundation/values/rdatetime_clock.h"
#include "foundation/values/rdatetime_types.h"
#include "records/client/qorn_lib_client.h"
#include "records/codec/field_iterator.h"
#include "records/codec/record_walk.h"

namespace lw::records {

using namespace ::lw::foundation;

namespace {

// What one '#' field can hold: 31 integer digits (5 flag bits) and 32 digit bytes.
constexpr i32 kMaxIntDigits = 31;
constexpr i32 kMaxDigits = 64;

i32 Clamp(i32 v, i32 lo, i32 hi) { return v < lo ? lo : v > hi ? hi : v; }

}  // namespace

// Measures the text first, then writes it in one pass: the counts choose the short or the long
// flag form and the size to reserve, and the digits follow. n is the length to use, so the text
// needs no terminator. "123.45" under a narrow number takes 6 bytes: '#', a flag byte of 19 (3
// digit bytes, 3 integer digits), the number, then 0x12 0x34 0x50.
void ClientWriter::PutDecimalText(u32 id, const char* text, i32 n) {
  // The sign goes into the flag byte, so the minus is stepped over before anything is counted:
  // "-12" has 2 integer digits.
  bool negative = n > 0 && text[0] == '-';
  if (negative) {
    ++text;
    --n;
  }
  const char* point = static_cast<const char*>(std::memchr(text, '.', static_cast<size_t>(n)));
  i32 intDigits = point ? static_cast<i32>(point - text) : n;
  i32 digits = point ? n - 1 : n;
  if (intDigits > kMaxIntDigits || digits > kMaxDigits) {
    // Beyond what the flags and count can say: the value travels as a double instead.
    char buf[80];
    i32 k = n < 78 ? n : 78;
    buf[0] = negative ? '-' : '+';
    std::memcpy(buf + 1, text, static_cast<size_t>(k));
    buf[k + 1] = 0;
    AddDouble(id, ParseDoubleC(buf));
    return;
  }
  // A text without digits still gets one (zero) digit byte, so the flags tell the truth.
  i32 bytes = digits > 0 ? (digits + 1) / 2 : 1;
  bool wide = id > 255;
  // The short flag byte has 2 bits for the digit bytes and 3 bits for the integer digits, so it
  // ends at 8 digits with 7 before the point. "12345678" fits 4 bytes but has 8 integer digits,
  // and so takes the long form.
  bool longForm = intDigits > 7 || n > 9 || digits > 8;
  // Letter, flag byte, the long form's count byte, field number, digits. The writes below must add
  // up to exactly this sum.
  i32 total = 1 + 1 + (longForm ? 1 : 0) + (wide ? 4 : 1) + bytes;
  if (!Reserve(total)) return;
  *writePos_++ = '#';
  u8 sign = negative ? wire::kDecNegative : 0;
  u8 widen = wide ? wire::kDecWideId : 0;
  if (longForm) {
    *writePos_++ = static_cast<u8>(wire::kDecLong | sign | widen | (intDigits & 31));
    *writePos_++ = static_cast<u8>(bytes - 1);
  } else {
    *writePos_++ = static_cast<u8>(sign | widen | (((bytes - 1) & 3) << 3) | (intDigits & 7));
  }
  if (wide) {
    PutU32(id);
  } else {
    *writePos_++ = static_cast<u8>(id);
  }
  // Digits two per byte, first in the high nibble; anything but a digit (and the missing partner of
  // an odd count) is a 0 nibble.
  i32 d = 0;
  u8 byte = 0;
  bool skippedPoint = false;
  for (i32 i = 0; i < n; ++i) {
    char c = text[i];
    // Only the first point is left out, just as the count above took one character off for it. A
    // second point is counted as a digit and becomes a 0 nibble, so reserved and written bytes
    // still agree.
    if (c == '.' && !skippedPoint) {
      skippedPoint = true;
      continue;
    }
    u8 nib = (c >= '0' && c <= '9') ? static_cast<u8>(c - '0') : 0;
    if ((d & 1) == 0) {
      byte = static_cast<u8>(nib << 4);
    } else {
      *writePos_++ = static_cast<u8>(byte | nib);
    }
    ++d;
  }
  // An odd count leaves its last digit waiting in the high nibble: "12.5" ends with 0x50.
  if (d & 1) *writePos_++ = byte;
  if (d == 0) *writePos_++ = 0;
  UpdateLengths();
}

void ClientWriter::AddDecimalText(u32 id, const char* text) {
  if (writeFault_) return;
  if (!text) text = "";
  PutDecimalText(id, text, static_cast<i32>(std::strlen(text)));
}

void ClientWriter::AddDecimal(u32 id, f64 value) {
  if (writeFault_) return;
  // Infinities and NaN have no decimal digits to pack, so they travel as a plain double.
  if (!std::isfinite(value)) {
    AddDouble(id, value);
    return;
  }
  char text[400];
  i32 n = FormatFixed6(value, text, sizeof text);
  // Trailing zeros may go only when there is a point; without this test "100" would shrink to "1".
  // "12.500000" becomes "12.5", and "3.000000" loses its point too and becomes "3".
  if (std::memchr(text, '.', static_cast<size_t>(n))) {
    while (n > 0 && text[n - 1] == '0') --n;
    if (n > 0 && text[n - 1] == '.') --n;
  }
  text[n] = 0;
  PutDecimalText(id, text, n);
}

// Writes value / scale by integer arithmetic, so no binary rounding enters the digits. The sign is
// worked out apart from the quotient because a whole part of 0 cannot carry it: -5 with scale 100
// gives whole 0 and rest 5, and the text is "-0.05".
void ClientWriter::AddScaledDecimal(u32 id, i32 value, i32 scale) {
  if (writeFault_) return;
  if (scale == 0) scale = 1;  // a zero scale has no quotient; the value is taken as it is
  // In 64 bits the lowest i32 can be divided by -1 and negated without overflow.
  i64 v = value;
  i64 s = scale;
  i64 whole = v / s;
  i64 rest = v % s;
  bool negative = (v < 0) != (s < 0) && v != 0;
  if (whole < 0) whole = -whole;
  if (rest < 0) rest = -rest;
  char text[48];
  // The fraction is padded to as many digits as the scale has zeros; unpadded, 105 / 100 would
  // read "1.5" instead of "1.05".
  i32 width = s == 10 ? 1 : s == 100 ? 2 : s == 1000 ? 3 : s == 10000 ? 4 : s == 100000 ? 5 : 0;
  i32 n;
  if (width > 0) {
    n = std::snprintf(text, sizeof text, "%s%" PRId64 ".%0*" PRId64, negative ? "-" : "", whole, width, rest);
  } else {
    n = std::snprintf(text, sizeof text, "%s%" PRId64 ".", negative ? "-" : "", whole);
  }
  PutDecimalText(id, text, n);
}

void ClientWriter::PutDateWord(u32 id, u32 word) {
  bool wide = id > 255;
  // The word takes 4 bytes after a header of 5 bytes for a wide number or 2 for a narrow one.
  if (!Reserve(wide ? 9 : 6)) return;
  u8* p = HeaderAt(writePos_, '.', id, wide);
  foundation::StoreU32(p, word);
  EndFieldAt(p + 4);
}

void ClientWriter::AddDateTime(u32 id, const SystemTime* time) {
  if (writeFault_ || !time) return;
  // Each member is held to its range so that none spills into its neighbour's bits; the 6-bit year
  // covers 1973 to 2036 only.
  i32 year = Clamp(time->year, 1973, 2036) - wire::kDateYearBase;
  // From the top bit down: year 6 bits, month 4, day 5, hour 5, minute 6, second 6. The time
  // 14:30:05 fills the low 17 bits with 57344 + 1920 + 5 = 59269. Milliseconds have no place here;
  // AddTime keeps them.
  u32 word = (static_cast<u32>(year) & 63u) << 26;
  word |= static_cast<u32>(Clamp(time->month, 0, 12)) << 22;
  word |= static_cast<u32>(Clamp(time->day, 0, 31)) << 17;
  word |= static_cast<u32>(Clamp(time->hour, 0, 23)) << 12;
  word |= static_cast<u32>(Clamp(time->minute, 0, 59)) << 6;
  word |= static_cast<u32>(Clamp(time->second, 0, 59));
  PutDateWord(id, word);
}

void ClientWriter::AddDateTimeNow(u32 id) {
  // The conversion gets 1 here but 0 in AddTimeNowUtc, whose field is labelled "UTC", so the two
  // calls are not interchangeable.
  SystemTime st = EpochMsToSystemTime(RDateTimeNowMs(), 1);
  AddDateTime(id, &st);
}

void ClientWriter::AddTmDateTime(u32 id, const struct tm* time) {
  if (!time) return;
  SystemTime st;
  // struct tm counts years from 1900 and months from 0, hence the two additions. Clamping before
  // the u16 cast keeps a negative member from wrapping: a day of -1 becomes 0, not 65535, which
  // AddDateTime would turn into 31.
  st.year = static_cast<u16>(Clamp(time->tm_year + 1900, 0, 65535));
  st.month = static_cast<u16>(Clamp(time->tm_mon + 1, 0, 65535));
  st.day = static_cast<u16>(Clamp(time->tm_mday, 0, 65535));
  st.hour = static_cast<u16>(Clamp(time->tm_hour, 0, 65535));
  st.minute = static_cast<u16>(Clamp(time->tm_min, 0, 65535));
  st.second = static_cast<u16>(Clamp(time->tm_sec, 0, 65535));
  AddDateTime(id, &st);
}

// Writes the members unpacked and unclamped, so unlike AddDateTime it keeps the full 16-bit year
// and the milliseconds. The caller answers for the ranges.
void ClientWriter::AddTime(u32 id, const SystemTime* time) {
  if (writeFault_ || !time) return;
  bool wide = id > 255;
  if (!Reserve((wide ? 5 : 2) + wire::kTimeFieldSize)) return;
  PutHeader('y', id, wide);
  // The body is 15 bytes: year at 0, month to second at 2 to 6, milliseconds at 7, zone text at 9.
  // The write position then moves by kTimeFieldSize, so that constant and these offsets must
  // change together.
  u8* p = writePos_;
  foundation::StoreU16(p, time->year);
  p[2] = static_cast<u8>(time->month);
  p[3] = static_cast<u8>(time->day);
  p[4] = static_cast<u8>(time->hour);
  p[5] = static_cast<u8>(time->minute);
  p[6] = static_cast<u8>(time->second);
  foundation::StoreU16(p + 7, time->milliseconds);
  std::memcpy(p + 9, "UTC\0\0\0", 6);
  writePos_ += wire::kTimeFieldSize;
  UpdateLengths();
}

void ClientWriter::AddTimeNowUtc(u32 id) {
  SystemTime st = EpochMsToSystemTime(RDateTimeNowMs(), 0);
  AddTime(id, &st);
}

// Converts the caller's object in place: after the call a value that was not null holds a system
// time, whatever it held before.
void ClientWriter::AddTimeValue(u32 id, FieldValue* value) {
  if (!value || value->IsNull()) {
    AddNull(id);
    return;
  }
  // A long is widened to a double first, so ConvertToSystemTime never meets a kFvLong here.
  if (value->type == kFvLong) value->SetDouble(static_cast<f64>(value->GetLongRaw()));
  if (value->type != kFvSystemTime) value->ConvertToSystemTime();
  // If the conversion did not produce a system time, a zeroed one is written, so the field is
  // still present.
  if (value->type != kFvSystemTime) value->SetSystemTime(SystemTime{});
  SystemTime st = value->GetSystemTime();
  AddTime(id, &st);
}

// Subtypes are looked at before the storage type, because a date or an amount of money may be
// stored as a plain number. A null pointer writes nothing, whereas a null value writes a null
// field.
void ClientWriter::AddValue(u32 id, const FieldValue* value) {
  if (!value) return;
  if (value->subtype == kFvsOleDate && value->type == kFvDouble) {
    SystemTime st;
    // A double that does not convert falls through to the switch and is written as a double.
    if (OleDateToSystemTime(&st, value->GetDoubleRaw())) {
      AddTime(id, &st);
      return;
    }
  }
  if (value->subtype == kFvsMoney) {
    // Money held as an integer counts ten-thousandths: 12345 is written as 1.2345. Money held as a
    // double is already in whole units.
    if (value->type == kFvLong64) {
      AddDouble(id, static_cast<f64>(value->GetLong64()) / 10000.0);
      return;
    }
    if (value->type == kFvDouble) {
      AddDouble(id, value->GetDoubleRaw());
      return;
    }
  }
  switch (value->type) {
    case kFvUnset:
    case kFvNull:
      AddNull(id);
      return;
    case kFvLong:
      AddLong(id, static_cast<u32>(value->GetLongRaw()));
      return;
    case kFvLong64: {
      u64 v = static_cast<u64>(value->GetLong64());
      if (value->subtype == kFvsInteger) {
        AddInt64(id, static_cast<u32>(v), static_cast<u32>(v >> 32));
      } else {
        AddLongPair(id, static_cast<u32>(v), static_cast<u32>(v >> 32));
      }
      return;
    }
    case kFvDouble:
      AddDouble(id, value->GetDoubleRaw());
      return;
    case kFvBrokenTime: {
      BrokenDownTime bt = value->GetBrokenTime();
      struct tm t = {};
      t.tm_sec = bt.second;
      t.tm_min = bt.minute;
      t.tm_hour = bt.hour;
      t.tm_mday = bt.day;
      // Month and year are handed over as they are; AddTmDateTime adds the 1 and the 1900.
      t.tm_mon = bt.month;
      t.tm_year = bt.years_since_1900;
      AddTmDateTime(id, &t);
      return;
    }
    case kFvSystemTime: {
      SystemTime st = value->GetSystemTime();
      AddTime(id, &st);
      return;
    }
    case kFvBits:
    case kFvBytes:
    case kFvRelative: {
      i32 n = value->GetLength();
      AddString(id, value->GetData(), n > 0 ? n : 0);
      return;
    }
    default:
      return;  // a kind without a field of its own writes nothing
  }
}

void ClientWriter::AddValueChecked(u32 id, const FieldValue* value) {
  if (value) AddValue(id, value);
}

void ClientWriter::AddTypedValue(const FieldValue* value) {
  if (writeFault_ || !value) return;
  i32 vlen;
  switch (value->type) {
    case kFvNull: vlen = 0; break;
    case kFvLong: vlen = 4; break;
    case kFvLong64: case kFvDouble: vlen = 8; break;
    default: vlen = value->GetLength(); break;
  }
  if (vlen < 0) vlen = 0;
  const u8* bytes = value->GetData();
  u32 sub = value->subtype;
  i32 subw = sub < 0x100 ? 1 : sub < 0x10000 ? 2 : sub < 0x1000000 ? 3 : 4;
  // The size of the long form: letter, u32 length, three descriptor bytes, subtype and value. The
  // short form has a 1-byte length and writes 3 bytes fewer. Both store total - 5, the bytes after
  // the length: a long with a subtype below 256 gives total 13 and length 8 (3 + 1 + 4).
  i32 total = subw + 8 + vlen;
  if (!Reserve(total)) return;
  if (total > 255) {
    *writePos_++ = 0xEA;
    PutU32(static_cast<u32>(total - 5));
  } else {
    *writePos_++ = 'j';
    *writePos_++ = static_cast<u8>(total - 5);
  }
  *writePos_++ = static_cast<u8>((subw - 1) << 2);
  *writePos_++ = 70;
  *writePos_++ = static_cast<u8>(value->type);
  // The subtype goes out low byte first, in just the subw bytes announced by the descriptor.
  for (i32 i = 0; i < subw; ++i, sub >>= 8) *writePos_++ = static_cast<u8>(sub);
  PutBytes(bytes, vlen);  // a value without bytes of its own writes zeros
  UpdateLengths();
}

// Without a usable meta record the field is written alone. Otherwise a '*' group is built from
// meta's fields, and the decoded field takes the place of each kGroupItemField found there.
void ClientWriter::AddDecodedFieldFrom(u32 id, u8 type, const u8* data, i32 length, ByteRange span,
                                        const QornLibClient* meta, i32 keepGroup) {
  if (writeFault_) return;
  auto writeField = [&]() {
    // A span holds the field as already encoded and is copied under the new number; without one
    // the field is encoded again from type and data.
    if (!span.empty()) {
      CopyField(id, span.data(), RangeEnd(span));
    } else {
      AddField(static_cast<i32>(id), type, data, length);
    }
  };
  if (!keepGroup || !meta || meta->GetTxLength() <= 8) {
    writeField();
    return;
  }
  if (!Reserve(5)) return;
  *writePos_++ = '*';
  // Kept as an offset from txStart_, which stays right if a later Reserve moves the buffer. The
  // '*' before it makes the offset at least 1, so 0 can mean that no group is open.
  openGroup_ = static_cast<i32>(writePos_ - txStart_);
  PutU32(0);
  UpdateLengths();
  FieldIterator it(FieldsAfterHeader(meta->GetTxBuffer(), meta->GetTxWritePos()));
  FieldView f;
  while (it.Next(&f)) {
    const u32 fid = f.id;
    const i32 n = f.length;
    // An item code is a single byte, so wider field numbers have no form inside a group.
    if (fid >= 256) continue;
    if (fid == wire::kGroupItemField) {
      if (!Reserve(1)) return;
      *writePos_++ = wire::kGroupItemField;
      writeField();
      continue;
    }
    // An item code of 0x80 or more announces a u32 length whatever the length is.
    bool longLength = fid >= 0x80 || n > 255;
    if (!Reserve(5 + n)) return;
    *writePos_++ = static_cast<u8>(longLength ? (fid | 0x80) : fid);
    if (longLength) {
      PutU32(static_cast<u32>(n));
    } else {
      *writePos_++ = static_cast<u8>(n);
    }
    PutBytes(f.data, n);
  }
  if (writeFault_ || openGroup_ == 0) return;
  u8* lengthWord = txStart_ + openGroup_;
  // The group length counts its own 4 bytes: one item of 2 data bytes in the short form gives 4 +
  // 1 + 1 + 2 = 8.
  foundation::StoreU32(lengthWord, static_cast<u32>(writePos_ - lengthWord));
  openGroup_ = 0;
  UpdateLengths();
}

}  // namespace lw::records
