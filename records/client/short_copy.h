// Copies of the few bytes most names and texts have: two overlapping word moves (both loads before the
// stores) copy them without a call into the C library's memcpy; longer runs go to memcpy.
#pragma once

#include <cstring>

#include "platform/types.h"

namespace lw::records::internal {

// n is at most 16.
inline void CopyShortBytes(u8* dst, const u8* src, i32 n) {
  if (n >= 8) {
    u64 head, tail;
    std::memcpy(&head, src, 8);
    std::memcpy(&tail, src + n - 8, 8);
    std::memcpy(dst, &head, 8);
    std::memcpy(dst + n - 8, &tail, 8);
  } else if (n >= 4) {
    u32 head, tail;
    std::memcpy(&head, src, 4);
    std::memcpy(&tail, src + n - 4, 4);
    std::memcpy(dst, &head, 4);
    std::memcpy(dst + n - 4, &tail, 4);
  } else {
    for (i32 i = 0; i < n; ++i) dst[i] = src[i];
  }
}

inline void CopyBytes(u8* dst, const void* from, i32 n) {
  const u8* src = static_cast<const u8*>(from);
  if (n > 16) {
    std::memcpy(dst, src, static_cast<size_t>(n));
  } else {
    CopyShortBytes(dst, src, n);
  }
}

}  // namespace lw::records::internal
