/*
 * Turns condition text and stored values into the plain integers and strings that the predicate
 * code works with, keeping no state between calls.
 */
#include "data/predicates/internal/value_text.h"

#include <climits>

namespace lw::data::internal {

i32 LeadingLong(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  i64 v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    v = v * 10 + (text[i] - '0');
    // Stopping at 2147483648 keeps v far from overflowing 64 bits however many digits follow, and
    // still lets "-2147483648" come out exactly once the sign is applied.
    if (v > i64{INT32_MAX} + 1) v = i64{INT32_MAX} + 1;
  }
  if (negative) v = -v;
  if (v > INT32_MAX) v = INT32_MAX;
  if (v < INT32_MIN) v = INT32_MIN;
  return static_cast<i32>(v);
}

std::string FullText(const foundation::FieldValue& value) {
  if (value.type == foundation::kFvBytes || value.type == foundation::kFvRelative) {
    const u8* bytes = value.GetStoredBytes();
    const i32 n = value.GetByteCount();
    return bytes && n > 0 ? std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(n)) : std::string();
  }
  char buffer[4000];
  foundation::FieldValue copy(value);  // ToText may convert the value it reads
  copy.ToText(buffer, sizeof buffer);
  return buffer;
}

}  // namespace lw::data::internal
