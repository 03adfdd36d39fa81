// Calendar time from seconds since 1970, computed here rather than with gmtime_r, which may take the
// time-zone lock: the crash handler prints times while another thread may hold it.
#pragma once

#include "platform/types.h"

namespace lw::exchange {

struct CivilTime {
  i32 year = 1970;
  i32 month = 1;  // 1..12
  i32 day = 1;    // 1..31
  i32 hour = 0;
  i32 minute = 0;
  i32 second = 0;
};

// UTC calendar time of `seconds` since 1970-01-01 (negative values reach back into the past).
CivilTime CivilFromUnixSeconds(i64 seconds);

// The zero file time (1601-01-01 00:00:00), which the reports show as a live thread's exit time.
constexpr CivilTime kFileTimeZero{1601, 1, 1, 0, 0, 0};

// Seconds since 1970 now, from the real-time clock (a system call; safe in a signal handler).
i64 UnixSecondsNow();

}  // namespace lw::exchange
