// The report of a start that hangs: when LUMOWIN_START_REPORT_SECONDS names a number of seconds and the
// start has not handed the process to the engine by then (PosInit has not returned, PosInit2 not been
// called), the launcher writes on standard error where each of its threads stands (their frames, named,
// and what the kernel says of each), once, and goes on. Whoever started it decides whether to end it:
// `make demo` sets the variable under its own bound.
#pragma once

namespace lw::launcher {

// The environment variable and its largest value.
inline constexpr const char* kStartReportVariable = "LUMOWIN_START_REPORT_SECONDS";
inline constexpr int kMaxStartReportSeconds = 86400;

// Starts the watch when the variable holds a whole number of seconds from 1 to the largest; a value it
// cannot take is said on standard error and ignored.
void ArmStartWatch();
// The start has handed the process over: no report. Idempotent; nothing when the watch was not armed.
void DisarmStartWatch();

}  // namespace lw::launcher
