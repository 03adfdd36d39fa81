#include "records/codec/parse_global_id.h"

namespace lw::records {

i32 ParseGlobalId(const char* text, i32 out[8]) {
  if (!text) return 0;
  i32 values[8];
  i32 count = 0;
  char sep = 0;
  const char* p = text;
  for (;;) {
    // Each number may have white space and a sign in front of it, as the numbers' C reading allows.
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    bool neg = *p == '-';
    if (neg || *p == '+') ++p;
    if (*p < '0' || *p > '9') return 0;
    i64 v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
      v = v * 10 + (*p - '0');
      if (v > (neg ? 2147483648LL : 2147483647LL)) return 0;
    }
    if (count == 8) return 0;
    values[count++] = static_cast<i32>(neg ? -v : v);
    if (*p == 0) break;
    if (*p != ',' && *p != '.') return 0;
    if (sep && *p != sep) return 0;
    sep = *p++;
  }
  if (count == 8) {
    for (i32 i = 0; i < 8; ++i) out[i] = values[i];
    return 1;
  }
  if (count == 6) {
    out[0] = out[1] = 0;
    for (i32 i = 0; i < 6; ++i) out[i + 2] = values[i];
    return 1;
  }
  return 0;
}

}  // namespace lw::records
