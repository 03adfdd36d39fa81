// Bounded printf-style formatting of file paths into the classic 260-byte path buffer.
#pragma once

#include "platform/types.h"

namespace lw::foundation {

// Size of a path buffer, terminator included: 259 characters fit.
constexpr i32 kPathBufferSize = 260;

// Formats into `buffer` (kPathBufferSize bytes) and returns the number of characters written. When
// the text would not fit (or cannot be formatted) the buffer holds the empty text and the result is -1.
i32 FormatPath(char* buffer, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace lw::foundation
