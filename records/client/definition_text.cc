/*
 * Text parsing on a cursor the caller owns, plus a bounded copy and a caseless comparison. The
 * functions keep no state between calls, so the grammar lies in the caller's order of calls:
 * PresentationInfo::ParseText chains keyword, blanks, '=' and value.
 */
#include "records/client/definition_text.h"

#include <cstring>

#include "foundation/encoding/ascii.h"

namespace lw::records {

using namespace ::lw::foundation;

u32 ParseDecimal(const char** cursor) {
  u32 value = 0;
  const char* p = *cursor;
  while (*p >= '0' && *p <= '9') value = value * 10u + static_cast<u32>(*p++ - '0');
  *cursor = p;
  return value;
}

u32 ParseColour(const char** cursor) {
  u32 parts[3] = {0, 0, 0};
  for (i32 i = 0; i < 3; ++i) {
    parts[i] = ParseDecimal(cursor) & 0xFFu;
    // Looks ahead on a copy: without a comma the caller's cursor stays right behind the digits. A
    // comma after the third number is left for the caller.
    const char* p = *cursor;
    SkipBlanks(&p);
    if (i == 2 || *p != ',') break;
    ++p;
    SkipBlanks(&p);
    *cursor = p;
  }
  return parts[0] | parts[1] << 8 | parts[2] << 16;
}

void ParseTextValue(OptionalText* slot, const char** cursor) {
  slot->reset();
  const char* p = *cursor;
  if (IsBlankOrTab(*p)) return;
  const char* start = p;
  if (*p == '"' || *p == '\'') {
    const char mark = *p++;
    start = p;
    while (*p && *p != mark) ++p;
  } else {
    while (*p && !IsBlankOrTab(*p)) ++p;
  }
  if (p > start) slot->emplace(start, static_cast<size_t>(p - start));
  if (*p) ++p;
  *cursor = p;
}

void SetTextBytes(OptionalText* slot, const u8* data, i32 length) {
  const size_t n = (data && length > 0) ? strnlen(reinterpret_cast<const char*>(data), static_cast<size_t>(length)) : 0;
  // Null or empty input still makes a present, empty text, unlike ParseTextValue.
  slot->emplace(reinterpret_cast<const char*>(data ? data : reinterpret_cast<const u8*>("")), n);
}

namespace {

// Compares at most n characters ignoring ASCII case (the process locale plays no part).
bool SameAscii(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (ToLowerAscii(a[i]) != ToLowerAscii(b[i])) return false;
    // The characters are equal here, so a NUL ends both texts; EqualsIgnoringCase passes no real
    // limit and depends on this stop.
    if (!a[i]) return true;
  }
  return true;
}

}  // namespace

i32 EqualsIgnoringCase(const char* a, const char* b) {
  if (!a || !b) return 0;
  return SameAscii(a, b, static_cast<size_t>(-1)) ? 1 : 0;
}

i32 MatchKeyword(const char** cursor, const TextKeyword* keywords, i32 count) {
  for (i32 i = 0; i < count; ++i) {
    const size_t n = std::strlen(keywords[i].text);
    if (SameAscii(*cursor, keywords[i].text, n)) {
      *cursor += n - 1;  // the '=' stays for the item's own check
      return keywords[i].code;
    }
  }
  return 0;
}

}  // namespace lw::records
