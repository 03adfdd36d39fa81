// How the tests reach inside the records libraries: failing record-buffer allocations and the mesh
// library's load. The functions are defined in the library they belong to; nothing of the product calls
// them, and the client library does not export them.
#pragma once

#include <string>

#include "platform/types.h"

namespace lw::records::testing {

// The next `count` record-buffer allocations (wire::Alloc) fail (count < 0: every one fails until set
// to 0). Meant for single-threaded tests: allocations on other threads count against it too.
void FailNextAllocations(i32 count);
// Record-buffer allocations that returned a block since the last reset (for "no heap block" checks).
i32 AllocationCount();
void ResetAllocationCount();

// Looks for the mesh library in `folder` instead of the launcher's, and forgets an earlier load or
// failure (a loaded library stays mapped).
void ResetMeshRouting(const std::string& folder);
// How many times a load of the mesh library was attempted since the last reset.
i32 MeshLoadAttempts();

}  // namespace lw::records::testing
