/*
 * Passes the platform's wall-clock milliseconds on to the date code.
 */
#include "foundation/values/rdatetime_clock.h"

#include "platform/clock.h"

namespace lw::foundation {

i64 RDateTimeNowMs() { return plat::WallClockMs(); }

}  // namespace lw::foundation
