// How the row tools read rows and a row's field, shared by the tools' files.
#pragma once

#include "foundation/values/field_value.h"
#include "platform/types.h"
#include "records/client/qorn_lib_client.h"
#include "records/codec/field_head.h"
#include "records/codec/field_iterator.h"

namespace lw::data::internal {

// The first field of the number in the record (bytes with header, its fields up to its length word),
// read as a value the way a request holding the record reads it; false when the record lacks it.
bool RowFieldValue(const u8* record, i32 length, u32 fieldId, foundation::FieldValue* value);

// f(at, data, length) for each row ('+' field) among the record's own fields: at is the row's '+',
// data its record bytes. f returns false to stop. A field that cannot be read ends the walk.
// In the header, so that f is called directly: the walk is the hot loop of every row tool.
template <typename F>
void ForEachRow(const u8* record, i32 length, F&& f) {
  const records::ByteRange fields = records::FieldsAfterHeader(record, static_cast<i64>(length));
  const u8* cursor = fields.data();
  const u8* const end = records::RangeEnd(fields);
  while (cursor && cursor < end) {
    const u8* at = cursor;
    if (*at == records::wire::kEmbeddedRecordType) {
      // A row read in place, as the field reader reads one: its length word counts its header and must
      // stay within the record.
      records::wire::FieldHead row;
      if (!records::wire::ReadFieldHead(at, end, &row) || row.length > static_cast<u64>(end - at - row.dataAt)) return;
      cursor = at + row.dataAt + row.length;
      if (!f(at, at + row.dataAt, static_cast<i32>(row.length))) return;
      continue;
    }
    // Any other field: one step of the iterator, from here.
    records::FieldIterator step(at, end);
    records::FieldView field;
    if (!step.Next(&field)) return;
    cursor = field.next;
    if (field.type == '+' && !f(at, field.data, field.length)) return;
  }
}

}  // namespace lw::data::internal
