// The one way records name a range of bytes: a span of const bytes. A range made from two pointers is
// empty when the first is null or not below the second, so readers given a bad pair read nothing.
#pragma once

#include <cstddef>
#include <span>

#include "platform/types.h"

namespace lw::records {

using ByteRange = std::span<const u8>;

// [begin, end) as a ByteRange; empty when begin is null or not below end.
inline ByteRange MakeByteRange(const u8* begin, const u8* end) {
  if (!begin || !end || begin >= end) return {};
  return ByteRange(begin, static_cast<size_t>(end - begin));
}

// The byte behind the range (null for an empty range made from nothing).
inline const u8* RangeEnd(ByteRange r) { return r.data() + r.size(); }

}  // namespace lw::records
