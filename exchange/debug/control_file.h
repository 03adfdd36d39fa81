// The debug object's control file, "QueryExchangeDebug.ctl": one entry a line, of which the crash and
// sleep point lines are read:
//   82010 crash <routine> <detail> <limit>
//   82010 sleep <routine> <detail> <limit> [<sleep base>]
// A line with fewer fields, or a limit not above 0, is dropped; so is every other line. Names longer than
// 31 characters are cut; at most 511 characters of a line are read.
#pragma once

#include <cstddef>
#include <cstdio>

#include "exchange/debug/crash_points.h"

namespace lw::exchange {

constexpr const char* kDebugControlFile = "QueryExchangeDebug.ctl";
constexpr size_t kControlLineMax = 511;

// One line (without its line end; `n` bytes, no NUL needed). True when it is a point.
bool ParseCrashPointLine(const char* line, size_t n, CrashPoint* out);

// Every point of the open file into `list`; returns how many were taken.
size_t ReadControlFile(FILE* file, CrashPointList* list);

}  // namespace lw::exchange
