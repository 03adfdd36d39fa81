// Local time for the updater's date rules ("after" in the auto-update control file, "wait" in command
// files, the day of a kept "_old" copy), from the process clock so tests never depend on today.
#pragma once

#include <string_view>

#include "platform/types.h"

namespace lw::launcher::internal {

struct LocalTime {
  i32 year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  auto operator<=>(const LocalTime&) const = default;
};

// The current local time: the process clock's calendar (platform/clock.h) in the local zone.
LocalTime NowLocal();

// Local time of a time stamp in seconds since the epoch.
LocalTime ToLocal(i64 epochSeconds);

// An "after" date: "YYYY-MM-DD[( |T)HH:MM[:SS]]", or day first "DD/MM/YYYY" or "DD.MM.YYYY" with an
// optional " HH:MM[:SS]". Surrounding blanks are allowed; anything else makes it unparsable (false).
bool ParseAfterDate(std::string_view text, LocalTime* out);

// The time test of "wait": the numbers of `text` (separated by '-', '/', ':', blanks or 'T') are year,
// month, day, hour and minute; fields not given take the value of `now`. true when the file may go
// on, that is when `now` has moved past the given minute.
bool WaitTimePassed(std::string_view text, const LocalTime& now);

}  // namespace lw::launcher::internal
