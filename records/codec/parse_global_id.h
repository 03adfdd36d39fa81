// Global identifiers in their text form: eight 32-bit numbers separated by ',' or by '.', or six
// numbers (the first two then 0).
#pragma once

#include "platform/types.h"
#include "records/codec/foundation_names.h"

namespace lw::records {

// Fills out[0..7] and returns 1 for "n,n,n,n,n,n,n,n", "n.n.n.n.n.n.n.n" or six numbers with one of
// those separators (out[0] = out[1] = 0). Numbers are decimal, each with optional white space and a
// sign in front ("1, -2,+3,..."), and must fit 32 bits; a separator follows its number directly. One separator per text. Anything else returns 0 and leaves out unchanged. text may be null.
i32 ParseGlobalId(const char* text, i32 out[8]);

}  // namespace lw::records
