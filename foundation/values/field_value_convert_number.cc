// FieldValue to numbers: GetLong and GetDouble.
#include <cmath>
#include <cstring>

#include "foundation/values/field_value.h"
#include "foundation/values/field_value_convert_clocale.h"

namespace lw::foundation {

namespace {

// Doubles become i32 by saturation: NaN gives 0, values beyond the range give its ends.
i32 SaturateToI32(f64 d) {
  if (std::isnan(d)) return 0;
  // The range is checked before the cast because converting an out-of-range double to an integer
  // is undefined in C++.
  if (d >= 2147483647.0) return INT32_MAX;
  if (d <= -2147483648.0) return INT32_MIN;
  return static_cast<i32>(d);
}

// Up to `limit` bytes of a value's text, NUL-terminated, in buf (which has limit + 1 bytes).
i32 CopyPrefix(const FieldValue& v, char* buf, i32 limit) {
  // Takes the length in bytes, also for bit strings. Missing bytes or a length below 1 give an
  // empty string.
  i32 n = v.GetLength();
  const u8* p = v.GetStoredBytes();
  if (!p || n <= 0) n = 0;
  if (n > limit) n = limit;
  if (n) std::memcpy(buf, p, static_cast<size_t>(n));
  buf[n] = 0;
  return n;
}

// A time that cannot be converted gives 0.0, the same result as OLE date zero.
f64 OleDateOf(const SystemTime& st) {
  f64 d = 0.0;
  return SystemTimeToOleDate(st, &d) ? d : 0.0;
}


}  // namespace

i32 FieldValue::GetLong() const {
  // Money comes first, since the Long64 case below would return the unscaled amount. 129999 gives
  // 12 and -129999 gives -12. A money Double is truncated without division, while other Doubles
  // are rounded.
  if (subtype == kFvsMoney) {
    if (type == kFvLong64) return static_cast<i32>(GetLong64() / 10000);
    if (type == kFvDouble) return SaturateToI32(std::trunc(GetDoubleRaw()));
  }
  switch (type) {
    case kFvUnset:
    case kFvNull:
      return 0;
    case kFvLong:
      return GetLongRaw();
    case kFvLong64:
      // Keeps the low 32 bits instead of clamping: 4294967301 gives 5.
      return static_cast<i32>(static_cast<u32>(static_cast<u64>(GetLong64())));
    case kFvDouble: {
      const f64 d = GetDoubleRaw();
      // Halves round away from zero: 2.5 gives 3 and -2.5 gives -3.
      return SaturateToI32(std::trunc(d < 0 ? d - 0.5 : d + 0.5));
    }
    case kFvBrokenTime:
    case kFvSystemTime:
      // Truncation drops the time of day and leaves the day number.
      return SaturateToI32(std::trunc(GetDouble()));
    case kFvBits:
    case kFvBytes: {
      if (length < 1) return 0;
      if (subtype == kFvsRaw) {
        // A raw field that is exactly an optional '-' and digits is that number (wrapping at 32 bits).
        const u8* p = GetStoredBytes();
        const i32 n = GetLength();
        if (p && n > 0) {
          i32 i = p[0] == '-' ? 1 : 0;
          // A lone '-' has no digits and does not count as a number.
          bool all_digits = i < n;
          u32 v = 0;
          for (i32 j = i; j < n; ++j) {
            if (!IsCDigit(p[j])) {
              all_digits = false;
              break;
            }
            v = v * 10 + static_cast<u32>(p[j] - '0');
          }
          // "4294967295" wraps to -1 here, whereas the text subtypes below clamp it to 2147483647.
          if (all_digits) return static_cast<i32>(i ? 0 - v : v);
        }
      }
      break;
    }
    case kFvRelative: {
      const u8* p = GetStoredBytes();
      const i32 n = length;
      if (!p || n <= 0) return 0;
      i32 i = 0;
      const bool negative = p[0] == '-';
      if (negative) ++i;
      u32 v = 0;
      for (; i < n && IsCDigit(p[i]); ++i) v = v * 10 + static_cast<u32>(p[i] - '0');
      // Only the first decimal decides the rounding, and it is applied before the sign: "12.5"
      // gives 13 and "-12.5" gives -13.
      if (i + 1 < n && p[i] == '.' && p[i + 1] >= '5' && p[i + 1] <= '9') ++v;
      return static_cast<i32>(negative ? 0 - v : v);
    }
    default:
      break;
  }
  if (subtype == kFvsText || subtype == kFvsPreformatted || subtype == kFvsTextVariant) {
    // Only the first 22 bytes are parsed, leading white space included.
    char buf[23];
    CopyPrefix(*this, buf, 22);
    return ParseI32Clamped(buf);
  }
  return 0;
}

f64 FieldValue::GetDouble() const {
  switch (type) {
    case kFvDouble:
      return GetDoubleRaw();
    case kFvLong:
      return GetLongRaw();
    case kFvLong64:
      return subtype == kFvsMoney ? static_cast<f64>(GetLong64()) / 10000.0 : static_cast<f64>(GetLong64());
    case kFvBrokenTime:
      return OleDateOf(SystemTimeFromBroken(GetBrokenTime()));
    case kFvSystemTime:
      return OleDateOf(GetSystemTime());
    case kFvBits:
    case kFvBytes:
    case kFvRelative: {
      char buf[54];
      const i32 n = CopyPrefix(*this, buf, 53);
      // The length test comes first because buf is not filled past the NUL. Text shaped like
      // "2024-03-15" is tried as a date, since number parsing would stop at the dash and give
      // 2024; it still does so when the date is refused.
      if (n >= 10 && buf[4] == '-' && buf[7] == '-') {
        SystemTime st;
        if (ParseDateText(buf, n, &st)) return OleDateOf(st);
      }
      return ParseDoubleC(buf);
    }
    default:
      return 0.0;
  }
}

}  // namespace lw::foundation
