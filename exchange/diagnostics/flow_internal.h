// Pieces of the flow-error reporting shared between its source files and their tests.
#pragma once

#include <string>

#include "platform/types.h"

namespace lw::exchange::internal {

// The flow logs are emptied when found above this size (checked before each write).
constexpr i64 kFlowLogCap = 52428800;
// Reports that skip FLowLogAll.txt after an open of it failed.
constexpr i32 kAllLogSkips = 10;
// Frames stop being added to an event once it holds this many bytes.
constexpr i32 kEventFrameLimit = 32000;

struct FlowLine {
  u32 flowPoint;
  i32 code;
  i32 kind;
  u32 threadId;
  i64 nowMs;  // when the report was made (the coarse real-time clock the flow records keep)
};

// The two logs (flow_log.cc). Each runs under its own lock; nested reports (from a frame's describe
// callback while a log is written) skip the logs.
void WriteFlowLog(const FlowLine& line, u32 flags);
void WriteAllLog(const FlowLine& line);

// The event of a first report (flow_event.cc).
void ForwardFirstReport(const FlowLine& line, const u8 installationId[16]);
// The flags provider's answer (flow_error.cc): true when the exchange is known.
bool ReadFlowFlags(u32* flags, u8 installationId[16]);

// "%d-%b-%Y %H:%M.%S" of the local time at epoch_ms (C locale), into out (at least 24 bytes); its length.
size_t FormatLogDate(i64 epochMs, char* out);

}  // namespace lw::exchange::internal
