// The one place the string, value and record types get their heap blocks from, so that a test can make
// any single allocation fail and check that each caller fails cleanly (no crash, no leak, a result that
// says so, an object still usable or cleanly empty).
//
// Thread safety: the block functions are safe from any thread. The failure plan is a test seam for
// single-threaded tests; allocations on other threads count against it too.
#pragma once

#include <cstddef>

#include "platform/types.h"

namespace lw::foundation {

// A block of n bytes (uninitialised; n 0 counts as 1), or null when none could be had.
void* AllocateBlock(size_t n);
// Gives a block back; null is ignored. Blocks are the C library's: a block adopted from code that used
// malloc may be given back here, and one from here with free.
void FreeBlock(void* block);

// A test may plan allocations to fail (foundation/testing/foundation_test_access.h); AllocateBlock then
// fails them.

}  // namespace lw::foundation
