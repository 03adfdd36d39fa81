// Records are written in foundation's vocabulary: the value and collection types below are named
// unqualified throughout the layer. Only these types are brought in; other foundation names are
// qualified in headers, and a source file that uses many of them opens the namespace itself.
#pragma once

namespace lw::foundation {
class FieldValue;
class RDateTime;
struct RDecimal;
struct RDecimal64;
class RLongArray;
template <typename P, typename Release>
class RPtrArray;
class RString;
struct SystemTime;
}  // namespace lw::foundation

namespace lw::records {
using ::lw::foundation::FieldValue;
using ::lw::foundation::RDateTime;
using ::lw::foundation::RDecimal;
using ::lw::foundation::RDecimal64;
using ::lw::foundation::RLongArray;
using ::lw::foundation::RPtrArray;
using ::lw::foundation::RString;
using ::lw::foundation::SystemTime;
}  // namespace lw::records
