// How the tests reach inside the foundation libraries: process-wide state forgotten or replaced between
// cases, the processor's feature words, and the plan of failing allocations. The functions of the
// `testing` namespace are defined in the library they belong to (nothing of the product calls them); the
// classes are friends of the class they open.
#pragma once

#include "foundation/encoding/sha256_blocks.h"
#include "foundation/shared/jovp_index.h"
#include "foundation/system/machine_address.h"
#include "foundation/system/rsplatform.h"
#include "platform/types.h"

namespace lw::foundation {
namespace testing {

// Forgets the process-wide views of the shared segments (the mappings stay), so the next calls open
// afresh.
void ForgetSharedSegmentViews();
// Forgets the node id, so the next unique identifier asks for the machine address again.
void ForgetUniqueIdNode();
// Makes Sha256Blocks use `fn` from now on (nullptr: choose again), for tests that check each form.
void ForceSha256Blocks(Sha256BlocksFn fn);
// Replaces where the machine address is read from (nullptr: the system's), and forgets the one found.
void SetMacAddressSources(const MacAddressSources* sources);
void ForgetMacAddress();

// The `nth` allocation from now (1: the next one) fails, and so do the `count` - 1 after it; every other
// one succeeds. nth 0 turns failures off.
void FailAllocations(u64 nth, u64 count = 1);
// Counts one allocation against the plan and says whether it is to fail. AllocateBlock asks it; a test
// program's replacement of the global operator new may ask it too, so that standard containers on the
// road under test fail at the same count.
bool AllocationFails();
// Allocations counted since the plan was last set.
u64 AllocationsCounted();
// Whether block `index` of the shared memory pool `pool` is in use (foundation/shared/shared_pool.h).
bool SharedPoolBlockInUse(i32 pool, u32 index);

}  // namespace testing

class JovpIndexTestAccess {
 public:
  // Forgets this module's view of the slot table (the mapping stays), so the next call opens it again.
  static void ForgetView() { JovpIndex::ForgetView(); }
};

class RSPlatformTestAccess {
 public:
  // Replaces the probed feature words (for instance RSPlatform::kNoCpuid) until restored.
  static void SetFeatureWords(u32 cpu, u32 extended) {
    g_rs_platform.cpu_features_ = cpu;
    g_rs_platform.extended_features_ = extended;
  }
  static void RestoreProbedFeatureWords() {
    g_rs_platform.cpu_features_ = g_rs_platform.probed_cpu_;
    g_rs_platform.extended_features_ = g_rs_platform.probed_extended_;
  }
};

}  // namespace lw::foundation
