// The range texts of a rule record: its text fields 152, read past the '-' bytes that may pad its field
// list.
#pragma once

#include <cstring>

#include "platform/types.h"
#include "records/client/qorn_lib_client.h"
#include "records/client/record_holder.h"
#include "records/codec/field_iterator.h"
#include "records/codec/foundation_names.h"

namespace lw::records::dict {

// Calls f(position, text, length) for each text field 152 of the record at [record, record + length),
// in order, until f returns true. position counts every field 152 met, text or not; text is NUL-terminated
// and cut to kRangeTextMax bytes. Returns whether f stopped the walk.
template <class F>
bool ForEachRangeText(const u8* record, i32 length, F&& f) {
  constexpr i32 kMax = QornLibClientRecord::kRangeTextMax;
  if (!record || length < 8) return false;
  i32 index = 0;
  FieldIterator it(FieldsAfterHeader(record, record + length));
  FieldView field;
  while (it.Next(&field)) {
    if (field.id != 152) continue;
    const i32 position = index++;
    if (field.type != 's') continue;
    char text[kMax + 1];
    const i32 n = field.length;
    const i32 k = n < kMax ? (n > 0 ? n : 0) : kMax;
    if (k > 0) std::memcpy(text, field.data, static_cast<size_t>(k));
    text[k] = 0;
    if (f(position, static_cast<const char*>(text), k)) return true;
  }
  return false;
}

}  // namespace lw::records::dict
