// A syntax check of one JSON value (the string escapes of the renderings are internal/json_escape.h).
#pragma once

#include "platform/types.h"

namespace lw::records::json {

// Whether [data, data + length) is exactly one JSON value (RFC 8259, strings in well-formed UTF-8),
// with white space allowed around it. On success *begin and *end bound the value without that white
// space. Nesting deeper than maxDepth counts as malformed, so the check never recurses without bound.
bool CheckValue(const u8* data, i32 length, i32* begin, i32* end, i32 maxDepth = 128);

}  // namespace lw::records::json
