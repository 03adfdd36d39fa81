// FieldValue to text: the default text form, the plain form, the ISO form, and conversion of a value to
// a date in place.
#include <charconv>
#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "foundation/values/field_value.h"
#include "foundation/system/allocation.h"
#include "foundation/values/field_value_convert_clocale.h"
#include "foundation/values/rdatetime_format.h"

namespace lw::foundation {

// Writes an amount in ten-thousandths as decimal text and returns the characters written, without
// the terminator. 125000 splits into 12 and 5000 and gives "12.5000".
i32 FormatMoneyText(i64 amount, char* out, i32 size) {
  if (!out || size <= 0) return 0;
  // On the full 64 bits, via the magnitude so the most negative amount does not overflow.
  const u64 magnitude = amount < 0 ? 0 - static_cast<u64>(amount) : static_cast<u64>(amount);
  const u64 whole = magnitude / 10000;
  const u32 fraction = static_cast<u32>(magnitude % 10000);
  // The longest text is a sign, 15 whole digits, the point and four decimals, 21 characters, so
  // the writes below need no bounds check.
  char buf[40];
  char* p = buf;
  if (amount < 0) *p++ = '-';
  p = std::to_chars(p, buf + sizeof buf, whole).ptr;
  *p++ = '.';
  // A whole amount gets a single zero: 120000 prints "12.0", not "12.0000".
  if (fraction == 0) {
    *p++ = '0';
  } else {
    // Four digits with leading zeros; trailing zeros are kept ("12.5000").
    for (u32 div = 1000; div > 0; div /= 10) *p++ = static_cast<char>('0' + (fraction / div) % 10);
  }
  i32 n = static_cast<i32>(p - buf);
  if (n > size - 1) n = size - 1;
  std::memcpy(out, buf, static_cast<size_t>(n));
  out[n] = 0;
  return n;
}

namespace {

// The text forms test this before they look at the type, so a value marked as text has its bytes
// copied as they are, even when its type is a number.
bool IsTextSubtype(u32 s) { return s == kFvsText || s == kFvsPreformatted || s == kFvsTextVariant; }

// Needs size of at least 1, because the terminator is written even when there are no bytes. Zero
// bytes inside the value are copied too, so the returned count can exceed what strlen finds.
i32 PutBytes(const FieldValue& v, char* out, i32 size) {
  i32 n = v.GetLength();
  const u8* p = v.GetStoredBytes();
  if (!p || n < 0) n = 0;
  if (n > size - 1) n = size - 1;
  if (n) std::memcpy(out, p, static_cast<size_t>(n));
  out[n] = 0;
  return n;
}

i32 PutChars(const char* s, i32 n, char* out, i32 size) {
  if (n > size - 1) n = size - 1;
  if (n < 0) n = 0;
  std::memcpy(out, s, static_cast<size_t>(n));
  out[n] = 0;
  return n;
}

template <typename Int>
i32 PutInt(Int v, char* out, i32 size) {
  // The smallest 64-bit number takes 20 characters. to_chars adds no terminator, so the length
  // comes from the returned pointer.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return PutChars(buf, static_cast<i32>(r.ptr - buf), out, size);
}

i32 PutFixed(f64 v, char* out, i32 size) { return FormatFixed6(v, out, size); }

// Formats through snprintf into a scratch buffer and cuts to size.
i32 PutFormatted(char* out, i32 size, const char* format, ...) __attribute__((format(printf, 3, 4)));
i32 PutFormatted(char* out, i32 size, const char* format, ...) {
  char buf[128];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  if (n < 0) n = 0;
  // vsnprintf returns the length the full text would have had, so it is cut to what the scratch
  // buffer really holds before the copy.
  if (n >= static_cast<int>(sizeof buf)) n = sizeof buf - 1;
  return PutChars(buf, n, out, size);
}

struct tm TmOf(const BrokenDownTime& t) {
  struct tm tm {};
  tm.tm_sec = t.second;
  tm.tm_min = t.minute;
  tm.tm_hour = t.hour;
  tm.tm_mday = t.day;
  tm.tm_mon = t.month;
  tm.tm_year = t.years_since_1900;
  // A negative value tells the C library that daylight saving is unknown; the value's own dst is
  // not passed on. The month needs no shift, since both structures count it from zero.
  tm.tm_isdst = -1;
  return tm;
}

i32 BrokenTimeText(const FieldValue& v, char* out, i32 size) {
  char buf[100];
  const i32 n = FormatTmC(TmOf(v.GetBrokenTime()), "%d-%b-%Y %H:%M:%S", buf, sizeof buf);
  return PutChars(buf, n, out, size);
}

// The user's short date and time, with the fixed default pictures of this build.
i32 LocaleDateTimeText(const SystemTime& st, char* out, i32 size) {
  char date[64], time[64];
  FormatDatePicture(st, kDefaultShortDatePicture, date, sizeof date);
  FormatDatePicture(st, kDefaultTimePicture, time, sizeof time);
  return PutFormatted(out, size, "%s %s", date, time);
}

// form 1 puts a T between date and time, as in "2023-03-15T12:00:00"; other values put a blank
// there.
i32 IsoText(const SystemTime& st, char* out, i32 size, i32 form) {
  return PutFormatted(out, size, "%4.4d-%2.2d-%2.2d%c%2.2d:%2.2d:%2.2d", st.year, st.month, st.day,
                      form == 1 ? 'T' : ' ', st.hour, st.minute, st.second);
}


// "%d|%d|%d|%d|%d|%d" as the C library's scanner reads it: each number may have leading white space and a
// sign; reading stops at the first mismatch. Returns how many numbers were read.
i32 ScanPipeNumbers(const char* s, i32 max, i64* values) {
  i32 count = 0;
  while (count < max) {
    if (count > 0) {
      // The bar must follow the number directly. Blanks are skipped only after it, so "2020| 1"
      // gives two numbers and "2020 |1" gives one.
      if (*s != '|') break;
      ++s;
    }
    while (IsCSpace(static_cast<unsigned char>(*s))) ++s;
    bool negative = false;
    if (*s == '-' || *s == '+') negative = (*s++ == '-');
    if (!IsCDigit(static_cast<unsigned char>(*s))) break;
    i64 v = 0;
    while (IsCDigit(static_cast<unsigned char>(*s))) {
      // Once the number has twelve digits the rest are consumed but no longer added, so a long run
      // of digits cannot overflow.
      if (v < 100000000000LL) v = v * 10 + (*s - '0');
      ++s;
    }
    values[count++] = negative ? -v : v;
  }
  return count;
}

}  // namespace

// Picks the form by subtype first and by type second, and returns the characters written. It is
// not const because a date held as a double is converted inside the value.
i32 FieldValue::ToText(char* out, i32 size) {
  if (!out || size <= 0) return 0;
  out[0] = 0;
  if (type == kFvUnset || type == kFvNull) return 0;
  // If the double is no valid date, such as NaN, the value stays a double and is printed as a
  // number by the switch below.
  if (subtype == kFvsOleDate && type == kFvDouble) ConvertToSystemTime();
  if (type == kFvSystemTime && (subtype == kFvsStamp || subtype == kFvsOleDate))
    return LocaleDateTimeText(GetSystemTime(), out, size);
  if (type == kFvBrokenTime && subtype == kFvsOleDate) return BrokenTimeText(*this, out, size);
  if (IsTextSubtype(subtype)) return PutBytes(*this, out, size);
  switch (type) {
    case kFvLong:
      return PutInt(GetLongRaw(), out, size);
    case kFvLong64:
      if (subtype == kFvsMoney) return FormatMoneyText(GetLong64(), out, size);
      // Other subtypes are plain numbers too.
      return PutInt(GetLong64(), out, size);
    case kFvDouble:
      return PutFixed(GetDoubleRaw(), out, size);
    case kFvBrokenTime:
      return BrokenTimeText(*this, out, size);
    case kFvSystemTime: {
      const SystemTime st = GetSystemTime();
      return PutFormatted(out, size, "%d-%d-%d %2.2d:%2.2d:%2.2d", st.day, st.month, st.year, st.hour,
                          st.minute, st.second);
    }
    case kFvBits:
    case kFvBytes:
    case kFvRelative:
      return PutBytes(*this, out, size);
    default:
      return 0;
  }
}

// Being const, this form converts nothing in place: date types leave an empty string, and a date
// held as a double prints as its day number.
void FieldValue::ToString(char* out, u32 size) const {
  if (!out || size == 0) return;
  // The helpers take a signed size, so a larger one is capped here instead of turning negative.
  const i32 room = size > INT32_MAX ? INT32_MAX : static_cast<i32>(size);
  out[0] = 0;
  if (subtype == kFvsMoney && type == kFvLong64) {
    PutFixed(static_cast<f64>(GetLong64()) / 10000.0, out, room);
    return;
  }
  switch (type) {
    case kFvLong:
      PutInt(GetLongRaw(), out, room);
      return;
    case kFvLong64:
      PutInt(GetLong64(), out, room);
      return;
    case kFvDouble:
      PutFixed(GetDoubleRaw(), out, room);
      return;
    case kFvBits:
    case kFvBytes:
    case kFvRelative:
      PutBytes(*this, out, room);
      return;
    default:
      return;
  }
}

i32 FieldValue::ToIsoText(char* out, i32 size, i32 form) {
  if (!out || size <= 0) return 0;
  out[0] = 0;
  if (type == kFvUnset || type == kFvNull) return 0;
  if (IsTextSubtype(subtype)) return PutBytes(*this, out, size);
  if (subtype == kFvsOleDate) {
    // A failed conversion passes both tests below and reaches the switch, which prints the double
    // as a number.
    if (type == kFvDouble) ConvertToSystemTime();
    if (type == kFvBrokenTime) return IsoText(SystemTimeFromBroken(GetBrokenTime()), out, size, form);
    if (type == kFvSystemTime) return IsoText(GetSystemTime(), out, size, form);
  }
  if (subtype == kFvsStamp && type == kFvSystemTime) return IsoText(GetSystemTime(), out, size, form);
  switch (type) {
    case kFvLong:
      return PutInt(GetLongRaw(), out, size);
    case kFvLong64:
      if (subtype == kFvsMoney) return FormatMoneyText(GetLong64(), out, size);
      return PutInt(GetLong64(), out, size);
    case kFvDouble:
      return PutFixed(GetDoubleRaw(), out, size);
    case kFvBrokenTime:
      return IsoText(SystemTimeFromBroken(GetBrokenTime()), out, size, form);
    case kFvSystemTime:
      return IsoText(GetSystemTime(), out, size, form);
    case kFvBits:
    case kFvBytes:
    case kFvRelative:
      return PutBytes(*this, out, size);
    default:
      return 0;
  }
}

void FieldValue::ConvertToText() {
  if (IsTextSubtype(subtype)) return;
  static constexpr i32 kMaxText = 5989;
  // ToText needs a buffer of its own, since SetText then replaces the bytes the text may have come
  // from. If the block cannot be had, the value stays unchanged; longer text is cut at kMaxText.
  char* buf = static_cast<char*>(AllocateBlock(kMaxText + 1));
  if (!buf) return;
  const i32 n = ToText(buf, kMaxText + 1);
  SetText(buf, static_cast<u32>(n));
  FreeBlock(buf);
}

// Returns 1 when the value holds a SystemTime afterwards and 0 otherwise. In each converting
// branch the date is worked out in a local before Release, because it is read from the storage
// being given up.
i32 FieldValue::ConvertToSystemTime() {
  switch (type) {
    case kFvSystemTime:
      return 1;
    case kFvBrokenTime: {
      const SystemTime st = SystemTimeFromBroken(GetBrokenTime());
      Release();
      type = kFvSystemTime;
      std::memcpy(data, &st, sizeof st);
      return 1;
    }
    case kFvDouble: {
      SystemTime st;
      // Checked before anything is released, so a number outside the date range keeps its type and
      // bytes.
      if (!OleDateToSystemTime(&st, GetDoubleRaw())) return 0;
      Release();
      type = kFvSystemTime;
      std::memcpy(data, &st, sizeof st);
      return 1;
    }
    case kFvBytes:
    case kFvRelative: {
      const i32 n = length;
      const u8* p = GetStoredBytes();
      SystemTime st;
      bool ok = p && n > 0 && ParseDateText(reinterpret_cast<const char*>(p), n, &st);
      // Text that is no ordinary date gets a second try as numbers split by bars. 79 characters is
      // the most that fits the buffer with the terminator the scanner stops at.
      if (!ok && p && n >= 1 && n <= 79) {
        char buf[80];
        std::memcpy(buf, p, static_cast<size_t>(n));
        buf[n] = 0;
        i64 f[6] = {0, 0, 0, 0, 0, 0};
        // Year, month and day must be present; "2020|1|5" is enough, and the missing time parts
        // keep their zeros.
        if (ScanPipeNumbers(buf, 6, f) >= 3) {
          // Clears what the failed parse may have left, so the members not set below are zero.
          st = SystemTime{};
          st.year = static_cast<u16>(f[0]);
          st.month = static_cast<u16>(f[1]);
          st.day = static_cast<u16>(f[2]);
          st.hour = static_cast<u16>(f[3]);
          st.minute = static_cast<u16>(f[4]);
          st.second = static_cast<u16>(f[5]);
          ok = true;
        }
      }
      if (!ok) return 0;
      Release();
      storage = 0;
      type = kFvSystemTime;
      // The value is a date now; as text it would print its (released) bytes, i.e. nothing.
      subtype = kFvsStamp;
      std::memcpy(data, &st, sizeof st);
      return 1;
    }
    case kFvNull: {
      Release();  // a null read from the wire may still own bytes
      // The type stays null and the result is 0, but the data is zeroed so that reading it as a
      // date gives zeros instead of old bytes.
      std::memset(data, 0, sizeof(SystemTime));
      return 0;
    }
    default:
      return 0;
  }
}

}  // namespace lw::foundation
