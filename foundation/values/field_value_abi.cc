// Programs built against 2.1 of the client library call FieldValue::GetLongRaw out of line; it has been
// inline since, so that a column read row after row costs no call. Taking its address here makes the
// library keep one out-of-line copy, exported under the same name, so such programs still load and run
// with a later 2.x (README, "Versions").
#include "foundation/values/field_value.h"

namespace lw::foundation {
namespace {

[[gnu::used, maybe_unused]] i32 (FieldValue::*const kGetLongRaw)() const = &FieldValue::GetLongRaw;

}  // namespace
}  // namespace lw::foundation
