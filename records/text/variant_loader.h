// A client's transmit record loaded from a typed value holding it as Base64 text, as raw bytes or as
// posstring text.
#pragma once

#include "platform/types.h"
#include "records/codec/foundation_names.h"

namespace lw::foundation {
class FieldValue;
}  // namespace lw::foundation

namespace lw::records {

class QornLibClient;

// Form 0 Base64 text, 2 raw bytes, 6 posstring text. 1 when the record is valid, 0 when not (the client
// is cleared), -1 for any other form.
i32 SetFromVariant(QornLibClient& client, i32 form, const FieldValue* value);

}  // namespace lw::records
