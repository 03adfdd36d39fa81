// The head of a block of an interleaved column file: the column's index, then the count of the block's
// bytes that follow it. A format of the column file's own, not a record's.
#pragma once

#include <cstddef>

namespace lw::data {

constexpr size_t kBlockColumnAt = 0;
constexpr size_t kBlockLengthAt = 4;
constexpr size_t kBlockHeadBytes = 8;

}  // namespace lw::data
