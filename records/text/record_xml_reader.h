// XML texts read into fields of a record the caller has started.
//
// Elements name fields directly ("f12", "f12_x") or through a dictionary client (see
// record_dictionary.h); group definitions turn elements into embedded records. Attributes, comments and
// CDATA are not interpreted, and no DTD or entity is ever loaded: only the five predefined entities and
// character references are undone. The reader stops at `end` (null: the text is NUL-terminated), never
// reads past it, and skips nesting deeper than QornLibClient::kMaxDepth.
#pragma once

#include "platform/types.h"
#include "records/codec/foundation_names.h"

namespace lw::records {

class QornLibClient;

// Elements of text into target. An element nobody can place appends an empty embedded "QERR" record to
// errors (a "QERR" record is started there when it holds nothing) and is skipped with its content.
// Returns where the parse stopped: behind the end tag of the enclosing element, at the next '<'.
const u8* XmlToRecord(QornLibClient* target, const u8* text, const u8* end, QornLibClient* dictionary,
                      QornLibClient* errors);

}  // namespace lw::records
