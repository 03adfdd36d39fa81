/*
 * Appends numbers to a caller's string and splits two binary date layouts into DateParts, without
 * range-checking the parts, so a month of 0 or 15 comes through as stored.
 */
#include "records/text/render_text.h"

#include <charconv>
#include <cmath>

#include "records/codec/record_format.h"

namespace lw::records::internal {

void AppendI32(std::string* out, i32 v) {
  char buf[16];
  // The longest result, "-2147483648", has 11 characters, so the conversion cannot run out of room
  // and its error code is not checked.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, r.ptr);
}

void AppendU32(std::string* out, u32 v) {
  char buf[16];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, r.ptr);
}

void AppendI64(std::string* out, i64 v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, r.ptr);
}

bool AppendFixed6(std::string* out, f64 v) {
  // NaN and infinities return false with the string untouched, so the caller has to write
  // something in their place.
  if (!std::isfinite(v)) return false;
  // to_chars in fixed form with a precision writes what "%.6f" writes in the C locale; the largest
  // double needs 309 integer digits.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6);
  if (r.ec != std::errc()) return false;
  out->append(buf, r.ptr);
  return true;
}

void AppendWordList(std::string* out, const u8* data, i32 length, i32 words) {
  // Stops at the last whole word: length 10 with words 8 gives two numbers and ignores the 2 bytes
  // left.
  for (i32 i = 0; i < words && (i + 1) * 4 <= length; ++i) {
    if (i) out->push_back(',');
    AppendI32(out, foundation::LoadI32(data + i * 4));
  }
}

DateParts UnpackPackedDate(u32 word, bool signedYear) {
  DateParts d;
  i32 bits = static_cast<i32>(word >> 26);
  // Reads the six year bits as two's complement: 63 becomes -1, one year before the base.
  if (signedYear && bits >= 32) bits -= 64;
  d.year = wire::kDateYearBase + bits;
  d.month = static_cast<i32>((word >> 22) & 15);
  d.day = static_cast<i32>((word >> 17) & 31);
  d.hour = static_cast<i32>((word >> 12) & 31);
  d.minute = static_cast<i32>((word >> 6) & 63);
  d.second = static_cast<i32>(word & 63);
  return d;
}

// Reads data[0] to data[6] unchecked, so the caller must supply at least 7 bytes.
DateParts UnpackTimeField(const u8* data) {
  DateParts d;
  d.year = static_cast<i16>(foundation::LoadU16(data));
  d.month = data[2];
  d.day = data[3];
  d.hour = data[4];
  d.minute = data[5];
  d.second = data[6];
  return d;
}

}  // namespace lw::records::internal
