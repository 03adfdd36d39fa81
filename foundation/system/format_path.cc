/*
 * Formats a path and turns a failed or cut-off result into the empty text.
 */
#include "foundation/system/format_path.h"

#include <cstdarg>
#include <cstdio>

namespace lw::foundation {

i32 FormatPath(char* buffer, const char* format, ...) {
  if (buffer == nullptr) return -1;
  va_list args;
  va_start(args, format);
  int n = format != nullptr ? std::vsnprintf(buffer, kPathBufferSize, format, args) : -1;
  va_end(args);
  // vsnprintf returns the full length without the terminator, so 260 already means a lost
  // character.
  if (n < 0 || n >= kPathBufferSize) {
    buffer[0] = '\0';
    return -1;
  }
  return n;
}

}  // namespace lw::foundation
