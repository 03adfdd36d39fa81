// The RString and FieldValue faces of the decimals.
#include <string>

#include "foundation/values/field_value.h"
#include "foundation/values/rdecimal.h"
#include "foundation/values/rstring.h"

namespace lw::foundation {

namespace {
RString Make(const std::string& s) { return s.empty() ? RString() : RString(s.data(), static_cast<i32>(s.size())); }
}  // namespace

void RDecimal::RoundText(RString* out, u32 places) const {
  std::string text;
  // The std::string argument selects the other overload, which does the rounding; passing out here
  // would call this method again.
  RoundText(&text, places);
  *out = Make(text);
}

// GetText gives an empty text, not null, for a string without a block.
i32 RDecimal::ParseAmount(const RString& text) { return ParseAmount(text.GetText()); }

void RDecimal64::RoundText(RString* out, u32 places) const {
  std::string text;
  RoundText(&text, places);
  *out = Make(text);
}

RString RDecimal64::ToRString() const { return Make(ToString()); }

i32 RDecimal64::SetFromValue(const FieldValue* value) {
  // Clearing comes first, so a null value leaves zero and not the previous number.
  Init();
  if (value == nullptr) return 0;
  char text[40];
  FieldValue copy(*value);  // ToText may convert the value it reads
  copy.ToText(text, sizeof text);
  return Parse(text);
}

}  // namespace lw::foundation
