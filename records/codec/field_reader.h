// NextField: the one reader of the field layouts (record_format.h), a pure function over caller memory.
//
// Records arrive from the LAN, HTTP bodies, pipes, sockets, other processes' shared memory and files,
// so nothing here trusts a length it reads: every header, length word and value is checked against the
// end of the bytes before it is used, and a field that would pass it ends the walk (cursor null) as a
// byte that is not a field type does.
#pragma once

#include "platform/types.h"
#include "records/codec/byte_range.h"
#include "records/codec/foundation_names.h"

namespace lw::foundation {
class FieldValue;
}

namespace lw::records {

// Nesting depth of '$' prefixes and '*' groups a reader follows before giving up on the input.
constexpr i32 kMaxFieldDepth = 64;

// Receives what a '*' group says of its items while NextField reads it: Begin once, then in order one
// Field for each wrapped field (its number and its own bytes) and one Text for each named text (its kind
// byte and bytes). The client object writes them as a "META" record.
class FieldGroupSink {
 public:
  virtual void Begin() = 0;
  virtual void Field(u32 id, ByteRange field) = 0;
  virtual void Text(u8 kind, const u8* data, i32 length) = 0;

 protected:
  ~FieldGroupSink() = default;
};

// Decodes the field at *cursor (which must lie below end) and moves the cursor past it; the cursor
// becomes null at a byte that is not a field type, at a field that would pass end, or beyond the
// nesting limit. id, data and length must not be null; type, value, group and span may be.
//   type   the reported letter (narrow; 't' reads as 's'; the wide typed value stays 0xEA)
//   value  the decoded value
//   group  for a '*' group: told of all its items (without it the group reads as its first field)
//   span   the field's own bytes, from its type byte to its end; for a '$'-prefixed field or a field
//          wrapped in a '*' group the inner field, so that the field can be copied byte for byte
void NextField(const u8** cursor, const u8* end, u32* id, const u8** data, i32* length, u8* type,
               FieldValue* value = nullptr, FieldGroupSink* group = nullptr, ByteRange* span = nullptr);

}  // namespace lw::records
