// The one "now" of the date code. Everything that asks for it (RDateTime, FieldValue::SetNow, the
// parser's "today" and current year) reads it here; it is the process clock's calendar
// (platform/clock.h), so tests fix it with a test clock.
#pragma once

#include "platform/types.h"

namespace lw::foundation {

// Milliseconds since 1970-01-01 00:00:00 UTC.
i64 RDateTimeNowMs();

}  // namespace lw::foundation
