// Records are written in foundation's vocabulary (RString, FieldValue, RDateTime, the collections):
// the whole layer sees those names unqualified.
#pragma once

namespace lw::foundation {}

namespace lw::records {
using namespace ::lw::foundation;
}  // namespace lw::records
