// How the tests (and the test peers in tools/) reach inside the exchange libraries: hooks called at chosen
// moments, process-wide state forgotten between cases. The functions of the `testing` namespace are
// defined in the library they belong to (nothing of the product calls them); the classes are friends of
// the class they open.
#pragma once

#include <string>

#include "exchange/crash/crash_helper.h"
#include "exchange/debug/debug_flow_ring.h"
#include "exchange/debug/debug_trace_text.h"
#include "exchange/ring/ring_buffer.h"
#include "exchange/server/reply_writer.h"
#include "platform/types.h"

namespace lw::exchange {
namespace testing {

// Called after each reply part is posted (null: nothing).
void SetReplyPartHook(PartHook hook);
// Called inside Append once the record is visible and marked as being written (null: nothing).
void SetRingAppendHook(RingAppendHook hook);
// First writes paid on rings' pages: once per page of a ring its mapping's owner keeps, on every append
// for any other (exchange/ring/mapped_rings.h).
u64 RingFirstWritesPaid();
// Unmaps the process's environment pool, forgets it in the slot table and removes the names.
void CloseEnvPool();
// The thread id holding the stack-walk lock, 0 when free.
u32 StackWalkLockHolder();
// Forgets this module's cached counter list, so that the next counter looks at its slot again.
void ForgetCounterList();
// Forgets the last pre-crash report, so that the next refusal writes one.
void ResetReportLimit();
// Closes FlowLog.txt when it was kept open and forgets the FlowLogAll.txt skips.
void ResetFlowLogs();
// How many reports are still to skip FlowLogAll.txt after an open of it failed.
i32 AllLogSkipsLeft();
// The mesh library is looked for in this folder instead of the program's own; empty restores.
void SetMeshFolder(const std::string& folder);
// How many freed request headers wait for reuse.
int CachedRequestHeaders();
// How many ListEnvironments calls the environment cache answered.
u64 ListCacheHits();

}  // namespace testing

class RingTestAccess {
 public:
  // A word of the record at `pos`, read without the lock or the window test.
  static u32 WordAt(const Ring& ring, u32 pos) {
    return ring.valid() ? __atomic_load_n(ring.Word(pos), __ATOMIC_ACQUIRE) : 0;
  }
};

class CrashHelperTestAccess {
 public:
  // Single sections of a crash report.
  static void WriteExceptionLine(CrashHelper& h, const CrashException& exception) { h.WriteExceptionLine(exception); }
  static void WriteMemoryOverview(CrashHelper& h) { h.WriteMemoryOverview(); }
  static void WriteStackDump(CrashHelper& h, uintptr_t address, u64 byteCount) { h.WriteStackDump(address, byteCount); }
};

class DebugFlowRingTestAccess {
 public:
  // Makes the ring's counter read `value` from now on (to see it wrap).
  static void SetCounter(DebugFlowRing& ring, u64 value) {
    ring.base_.store(value - (ring.Total() - ring.base_.load()), std::memory_order_relaxed);
  }
};

class DebugTraceTextTestAccess {
 public:
  static void SetSizeLimit(DebugTraceText& trace, i64 bytes) { trace.size_limit_ = bytes; }
};

}  // namespace lw::exchange
