// The range texts of a rule record: its text fields 152, read past the '-' bytes that may pad its field
// list.
#pragma once

#include <cstring>

#include "platform/types.h"
#include "records/client/qorn_lib_client.h"
#include "records/client/record_holder.h"
#include "records/codec/foundation_names.h"

namespace lw::records::internal {

// Calls f(position, text, length) for each text field 152 of the record at [record, record + length),
// in order, until f returns true. position counts every field 152 met, text or not; text is NUL-terminated
// and cut to kRangeTextMax bytes. Returns whether f stopped the walk.
template <class F>
bool ForEachRangeText(const u8* record, i32 length, F&& f) {
  constexpr i32 kMax = QornLibClientRecord::kRangeTextMax;
  if (!record || length < 8) return false;
  const u8* end = record + length;
  i32 index = 0;
  for (const u8* p = record + 8; p && p < end;) {
    while (p < end && *p == '-') ++p;
    if (p >= end) break;
    u32 fid = 0;
    const u8* d = nullptr;
    i32 n = 0;
    u8 t = 0;
    QornLibClient::NextField(&p, end, &fid, &d, &n, &t);
    if (!p || fid != 152) continue;
    const i32 position = index++;
    if (t != 's') continue;
    char text[kMax + 1];
    const i32 k = n < kMax ? (n > 0 ? n : 0) : kMax;
    if (k > 0) std::memcpy(text, d, static_cast<size_t>(k));
    text[k] = 0;
    if (f(position, static_cast<const char*>(text), k)) return true;
  }
  return false;
}

}  // namespace lw::records::internal
