// Keeps a segment that another user shrinks from killing this process.
//
// A view of a segment shared through a group (0660) can be cut short by any member of that group: a
// touch past the new end raises SIGBUS. Views registered here are watched by a SIGBUS handler that, on
// such a fault, replaces the whole view with private zero-filled pages, marks it lost and writes one
// trace line; the faulting access is then retried on the private pages and the process goes on. Users
// of a view ask ShmViewLost before relying on what it holds. Faults outside registered views go to the
// handler that was there before (or the default action).
#pragma once

#include <cstddef>

namespace plat {

// Watches [begin, begin + size); false when the table of watched views is full (the view is then used
// unwatched, as before).
bool GuardSharedView(void* begin, size_t size);
// Stops watching the view that starts at `begin` (before it is unmapped).
void UnguardSharedView(const void* begin);
// Whether the watched view that contains `addr` lost its segment.
bool ShmViewLost(const void* addr);

}  // namespace plat
