// How the row tools read a row's field as text, shared by the tools' files.
#pragma once

#include <string>

#include "platform/types.h"

namespace lw::data::internal {

// The first field of the number (rows are not numbered fields) in the record's own fields, as text: a
// string's bytes up to a NUL, any other value through its text form; "" when absent or null.
std::string RowFieldText(const u8* record, i32 length, u32 id);

// True when the record's own fields hold the number (a row is not a numbered field).
bool RowHasField(const u8* record, i32 length, u32 id);

}  // namespace lw::data::internal
