// How the row tools read a row's field as text, shared by the tools' files.
#pragma once

#include <string>

#include "platform/types.h"

namespace lw::data::internal {

// The first field of the number (rows are not numbered fields) in the record's own fields, as text: a
// string's bytes up to a NUL, any other value through its text form; "" when absent or null.
std::string RowFieldText(const u8* record, i32 length, u32 id);

// The first field of the number in the record's own fields (a row is not a numbered field): its data,
// length and type; false when there is none.
bool FindRowField(const u8* record, i32 length, u32 id, const u8** data, i32* n, u8* type);

// True when the record's own fields hold the number.
inline bool RowHasField(const u8* record, i32 length, u32 id) {
  const u8* data = nullptr;
  i32 n = 0;
  u8 type = 0;
  return FindRowField(record, length, id, &data, &n, &type);
}

}  // namespace lw::data::internal
