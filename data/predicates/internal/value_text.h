// Small readings of values and texts shared by the predicate's tests and writers.
#pragma once

#include <string>
#include <string_view>

#include "foundation/values/field_value.h"
#include "platform/types.h"

namespace lw::data::internal {

// Optional sign and leading digits as a decimal integer, clamped to the 32-bit range; 0 without digits.
i32 LeadingLong(std::string_view text);

// The value's whole text form: a byte string's own bytes (never cut), else its text conversion.
std::string FullText(const foundation::FieldValue& value);

}  // namespace lw::data::internal
