// "posstring": a blank-separated text form of one record's fields, each item a name or "f<N>" followed
// by its value in parentheses: "f3(abc) f7_E(-12) price(1.50)". Reader and writer
// are here.
//
// Values are not escaped: a value holding an unbalanced ')' does not read back as written.
#pragma once

#include "platform/types.h"
#include "records/codec/foundation_names.h"

namespace lw::foundation {
class RString;
}  // namespace lw::foundation

namespace lw::records {

class QornLibClient;

// Renders the fields of record's transmit record into out. flags bit 0: only the last occurrence of
// each field number (in the order of those last occurrences); bit 1: a field's group name may serve as
// its label. Labels: the dictionary's "DMEF" name for the number, else the group name, else "f<N>".
void RecordToPosString(RString* out, QornLibClient* record, u32 flags, QornLibClient* dictionary);

// The text a posstring item (and the decoder) gives for a field: empty for length 0, an 's' field's
// bytes, an 'E' field's decimal number, any other value converted to text.
void FieldToPosText(const u8* data, i32 length, u8 type, RString* out);

// "posstring" and "json" texts into fields of the client's current record ("DATS" started when the
// transmit record is empty); 1, or 0 for another format.
i32 FromText(QornLibClient& client, const char* format, const RString& text, QornLibClient* dictionary);
// A posstring text into fields of the client's current record ("DATS" started when it is empty).
void FromPosString(QornLibClient& client, const u8* text, i32 length, QornLibClient* dictionary);

}  // namespace lw::records
