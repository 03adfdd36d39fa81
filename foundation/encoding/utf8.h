// UTF-8 helpers shared by the text renderings. Text on this system is UTF-8; the renderings still widen
// stray 8-bit bytes the old way, so they must tell a well-formed sequence from a lone high byte.
#pragma once

#include <cstddef>

#include "platform/types.h"

namespace lw::foundation {

// Length (1 to 4) of the well-formed UTF-8 sequence at p, reading at most `available` bytes; 0 when the
// bytes there are not one (a stray continuation byte, an overlong form, a surrogate, a value beyond
// U+10FFFF or a sequence cut by the end).
i32 Utf8SequenceLength(const u8* p, size_t available);

}  // namespace lw::foundation
