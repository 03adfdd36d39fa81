// Heap blocks of the record buffers, behind one function so that any of them can be made to fail
// (records/testing/records_test_access.h).
//
// Thread safety: Alloc/Free are safe from any thread.
#pragma once

#include <cstddef>

#include "platform/types.h"
#include "records/codec/foundation_names.h"

namespace lw::records::wire {

// A block of n bytes (uninitialised), or null when none could be had (or a failure is injected).
void* Alloc(size_t n);
void Free(void* p);

// The pause between allocation retries (the process clock's sleep, which tests make cost no time).
void RetrySleep(u32 milliseconds);
// A small pseudo-random number for retry pauses (jitter only; not for anything secret).
u32 RetryJitter();

}  // namespace lw::records::wire
