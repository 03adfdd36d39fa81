// Helpers the value tests share: a string's or a field value's bytes as a std::string to compare, and the
// fixed clock their dates are made from.
#pragma once

#include <cstddef>
#include <string>

#include "foundation/values/field_value.h"
#include "foundation/values/rstring.h"

namespace lw::foundation::valuetest {

inline std::string Str(const RString& s) { return std::string(s.GetText(), static_cast<size_t>(s.GetLength())); }

inline std::string Bytes(const FieldValue& v) {
  return std::string(v.CStr(), static_cast<size_t>(v.GetByteCount()));
}

inline i64 FixedNow() { return 1781510400000LL; }

}  // namespace lw::foundation::valuetest
