// How the row tools read rows and a row's field, shared by the tools' files.
#pragma once

#include <functional>

#include "foundation/values/field_value.h"
#include "platform/types.h"
#include "records/client/qorn_lib_client.h"

namespace lw::data::internal {

// The first field of the number in the record (bytes with header, its fields up to its length word),
// read as a value the way a request holding the record reads it; false when the record lacks it.
bool RowFieldValue(const u8* record, i32 length, u32 fieldId, foundation::FieldValue* value);

// f(at, data, length) for each row ('+' field) among the record's own fields: at is the row's '+',
// data its record bytes. f returns false to stop. A field that cannot be read ends the walk.
void ForEachRow(const u8* record, i32 length, const std::function<bool(const u8*, const u8*, i32)>& f);

}  // namespace lw::data::internal
