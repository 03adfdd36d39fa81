// The reply most requests get: "QERP", the request's address and the reply record embedded, nothing
// else (no side reply, no file, no parts, no acknowledgement wanted). Read here by its fixed layout in
// one look, so that the common reply is checked and delivered without a walk of its fields; any other
// shape is declined and read by the general reader (ReplyFields), which answers the same for this one.
#pragma once

#include <cstddef>

#include "platform/types.h"

namespace lw::exchange::internal {

// True when `reply` (n bytes, from another process) is exactly that shape: its length word says n, its
// first field is the 32-byte address, and the embedded record, whose own length word is checked, ends
// where the reply ends. `address` then points at the 32 address bytes, `record` at the embedded record.
bool ReadPlainReply(const u8* reply, size_t n, const u8** address, const u8** record, i32* length);

}  // namespace lw::exchange::internal
