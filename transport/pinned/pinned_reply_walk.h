// The walks the pinned request's getters make over a reply: pure functions over the reply's bytes, so
// that any bytes a server sends are read within their bounds.
//
// A reply names a value by a field 70 holding the name, the value being the field that follows; a
// field 3 is a value by itself; a field numbered 0 ends the walk.
//
// Thread safety: pure functions over caller memory.
#pragma once

#include "platform/types.h"

namespace lw::transport::pinned {

struct ReplyField {
  u32 id = 0;
  const u8* data = nullptr;
  i32 length = 0;
  u8 type = 0;
};

// The latest reply: the record in the receive buffer (start of its header, its end), and the data of
// reply set 0 for replies that came as rows.
struct ReplyBytes {
  const u8* start = nullptr;
  const u8* end = nullptr;
  const u8* set0 = nullptr;
  i32 set0Length = 0;
  bool HasFields() const { return start && end && end - start > 8; }
};

// The field after the first field 70 whose bytes equal the name (nameLength > 0); false when none.
bool FindNamedValue(const ReplyBytes& reply, const char* name, i32 nameLength, ReplyField* out);

// The value at or after field position n (every field counted from 0): a field 3 gives its own bytes, a
// field 70 the field after it. A field 0 ends the walk with the reply's start. When nothing is found:
// with reply fields, or n not 0, the reply's start (length 0); else reply set 0's first field decides
// (3: its bytes; 70: the field after it; 0: the set's data); otherwise null.
const u8* ValueByIndex(const ReplyBytes& reply, i32 n, i32* length);

}  // namespace lw::transport::pinned
