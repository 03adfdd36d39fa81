// Process-wide tokens for objects whose address a 32-bit word of a shared layout once held (the object
// part of a billboard's id text, word 3 of the request-address template). A 64-bit address does not
// fit such a word, and a word read back from shared memory must never be taken for a pointer: it is
// looked up here, and an unknown token finds nothing. Thread-safe.
#pragma once

#include "platform/types.h"

namespace lw::exchange {

// A new non-zero token for `object` (never null). Tokens are not reused while the process lives.
u32 RegisterAddressToken(const void* object);
// The object of a live token, or null (0, released or never issued).
const void* LookupAddressToken(u32 token);
// Forgets the token; later lookups find nothing.
void ReleaseAddressToken(u32 token);

}  // namespace lw::exchange
