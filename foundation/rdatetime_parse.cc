/*
 * Resets the output to a value-initialised SystemTime and returns 0, whatever the text; `out` must
 * not be null.
 */
#include <cstring>

#include "foundation/rdatetime_types.h"

i32 ParseDateText(const char*, i32, SystemTime* out) {
  *out = SystemTime{};
  return 0;
}
