// Flow-point error reporting. A flow point is a 32-bit number naming a place in the code; a report
// carries it with a code and a kind saying what the code is. FlowError counts reports per
// (flow point, code, kind) in a process-wide table, writes the flow logs when they are enabled and
// forwards the first report of each flow point as a "TUEV" event to the mesh library when the exchange's
// flags ask for it. Reports never fail and never throw; every function here may run on any thread.
//
// The reporters first offer the report to the process-wide error hook (slot 92 of the slot table): when
// one is installed it alone receives the report.
#pragma once

#include <cerrno>

#include "platform/types.h"

namespace lw::records {
class QornLibClient;
}

namespace lw::exchange {

// Kinds of code.
constexpr i32 kFlowKindOs = 0;         // an operating-system error
constexpr i32 kFlowKindSocket = 1;     // a socket error
constexpr i32 kFlowKindNone = 2;       // no code (0)
constexpr i32 kFlowKindOsUnkeyed = 4;  // an operating-system error that is not part of the record's key
constexpr i32 kFlowKindErrno = 8;      // the C library's errno
constexpr i32 kFlowKindSqlite = 32;    // an SQLite result code

// The flow point of ReportLastError.
constexpr u32 kLastErrorFlowPoint = 1801170209;

// Exchange flags that concern this module.
constexpr u32 kFlowFlagLogKeptOpen = 0x2;
constexpr u32 kFlowFlagLogPerReport = 0x4;
constexpr u32 kFlowFlagLogFrames = 0x40;
constexpr u32 kFlowFlagEvents = 0x10000;

void FlowError(u32 flowPoint, i32 code, i32 kind);
void ReportError(u32 flowPoint, i32 code, i32 kind);
void ReportWinSockError(u32 flowPoint);  // code errno, kind 1
void ReportLastError();                  // flow point 1801170209, code errno, kind 0
void ReportFlowPoint(u32 flowPoint);     // code 0, kind 2
void ReportErrno(u32 flowPoint);         // code errno, kind 8

// What the exchange tells this module: its flow flags and installation id. Returns true when the
// exchange (its shared mall) is known; without a provider, or when it returns false, the flags count as 0.
// Called on the reporting thread; must not report flow points itself.
using FlowFlagsProvider = bool (*)(u32* flowFlags, u8 installationId[16]);
void SetFlowFlagsProvider(FlowFlagsProvider provider);

// One (flow point, code, kind) as counted so far. For kind 4 the code of the key is 0.
struct FlowRecordSnapshot {
  u32 flowPoint = 0;
  i32 code = 0;
  i32 kind = 0;
  u32 lastThreadId = 0;
  i32 count = 0;
  i64 firstTimeMs = 0;  // epoch milliseconds
  i64 lastTimeMs = 0;
};

// The record of the key (created, with count 0, when missing). False only when it cannot be created.
bool GetFlowRecord(u32 flowPoint, i32 code, i32 kind, FlowRecordSnapshot* out);
// Every record, flow point by flow point (chains in creation order); visit returns false to stop.
void ForEachFlowRecord(bool (*visit)(const FlowRecordSnapshot&, void*), void* context);

// Error texts: 812-byte buffers, always NUL-terminated.
constexpr size_t kErrorTextSize = 812;
void CopyErrorText(char* buffer, const char* text);
void FormatErrorText(char* buffer, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The error text of a report: empty for code 0 and kinds 2 and 8, the SQLite name for kind 32, else the
// system's text for the code (empty when it has none).
void ErrorTextFor(i32 code, i32 kind, char* buffer);

// Starts a "TUEV" event record in `record` (unless it already holds a started record) with its header:
// 100 = 1001, 102 = 36, 103 = 604800, 106 MAC address, 300 = 17, 303 now, 304 process id, and 107 the
// installation id when the exchange is known and the id's first word is not 0, and 113 the machine id text.
void StartEventRecord(records::QornLibClient* record);
// Hands the record to the mesh library's event export; its result, or 0 when the library or the export
// is missing (tried again next time).
i32 SendEventToMesh(records::QornLibClient* record);

}  // namespace lw::exchange
