// A process describes itself for the debug requests: its threads with registers and call chains
// (140200), its working-set limits (140201), its loaded modules with their versions (140202), its
// performance counters (140203) and its flow-point history (25001). Each reply is a "DATS" record that
// starts with 100 the code, 110 the process id, 111 the debug object's name prefix (when one is given)
// and 112 the answering thread's id.
//
// Called on the debug service thread; the thread dump briefly interrupts the other threads of the
// process (each copies its own context and goes on), so only one dump runs at a time.
#pragma once

#include "platform/types.h"

namespace lw::records {
class QornLibClient;
}

namespace lw::exchange {

constexpr i32 kDescribeFlowHistory = 25001;
constexpr i32 kDescribeThreads = 140200;
constexpr i32 kDescribeWorkingSet = 140201;
constexpr i32 kDescribeModules = 140202;
constexpr i32 kDescribeCounters = 140203;

// Thread-dump flags of request field 601.
constexpr i32 kDumpHoldThreads = 4;      // each other thread is held while its context is copied
constexpr i32 kDumpForeignProcess = 8;   // the threads of the process in field 615 (when allowed)

// Builds the reply to `code` into `reply` (which it starts). 1 when it built one; 0 when the code is not
// one of the five (nothing written) or, for 140202, the module list could not be had (the header stays).
i32 DescribeProcessCode(i32 code, records::QornLibClient& request, records::QornLibClient& reply,
                        const char* namePrefix);

// The single parts, for callers that write the header themselves.
void StartDescribeReply(records::QornLibClient& reply, i32 code, const char* namePrefix);
void DumpThreads(records::QornLibClient& reply, i32 flags, records::QornLibClient& request);
// 140201: 2100 = 0 and 2101 = the resident-size limit (-1 when unlimited). A requester's change (field
// 2100) is never applied: another process may not set our limits, and Linux has none to set.
void DescribeWorkingSet(records::QornLibClient& reply, records::QornLibClient& request);
i32 DescribeModules(records::QornLibClient& reply);
void DescribeCounters(records::QornLibClient& reply);

// Flag 8 reads another process's registers through ptrace: a requester could otherwise make this
// process read any process it may trace. Off unless the program turns it on.
void AllowForeignThreadDumps(bool allow);

// The replies stop embedding counters at this size.
constexpr i32 kCounterReplyLimit = 230000;

}  // namespace lw::exchange
