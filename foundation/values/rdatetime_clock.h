// The one clock of the date code. Everything that asks for "now" (RDateTime, FieldValue::SetNow, the
// parser's "today" and current year) reads it here, so tests can fix time without waiting or patching.
#pragma once

#include "platform/types.h"

namespace lw::foundation {

// Milliseconds since 1970-01-01 00:00:00 UTC.
using RDateTimeClockFn = i64 (*)();

// Replaces the clock for the whole process; null restores the real one. Meant for tests; not synchronised
// with readers, so set it before the threads that read it start.
void SetRDateTimeClock(RDateTimeClockFn fn);

i64 RDateTimeNowMs();
// The clock SetRDateTimeClock installed, or null while the real one is in use: a caller that has read a
// cheaper real clock of its own still honours a clock fixed by a test.
RDateTimeClockFn InstalledRDateTimeClock();

}  // namespace lw::foundation
