// JSON texts read into fields of a record the caller has started.
//
// Keys name fields directly ("f12", "f12_s") or through a dictionary client (see record_dictionary.h);
// objects become embedded records. Every reader stops at `end` (a null end: the text is NUL-terminated),
// never reads past it, and ends the parse where malformed text stops making progress, keeping the
// fields already written. Nesting deeper than QornLibClient::kMaxDepth is skipped.
#pragma once

#include "platform/types.h"
#include "records/codec/foundation_names.h"

namespace lw::foundation {
class FieldValue;
class RString;
}  // namespace lw::foundation

namespace lw::records {

class QornLibClient;

// One JSON object into target. Unplaceable keys append an empty embedded "QERR" record to errors (a
// "QERR" record is started there when it holds nothing). Returns the position behind the closing '}'.
const u8* JsonToRecord(QornLibClient* target, const u8* text, const u8* end, QornLibClient* dictionary,
                       QornLibClient* errors);

// Without a dictionary: "f<N>" keys give fields (texts as they stand, numbers with a fraction as 'i',
// other numbers 'E' or 'i' beyond 32 bits); other keys holding an array of objects give one embedded
// record per object, tagged with the key's first four characters.
const u8* JsonToRecordPlain(QornLibClient* target, const u8* text, const u8* end);

// Keys resolved through a mapping text: entries "key=f<N>[:T|_T|-T]" separated by ',', and "key=[...]"
// for a nested object whose entries lie in the brackets (its record is tagged with the key's first
// four characters). Unmapped keys of the "f<N>" form are taken as such; others go to errors.
const u8* JsonToRecordMapped(QornLibClient* target, const char* mapping, const u8* text, const u8* end,
                             QornLibClient* errors);

// A quoted key at p: "f<N>" (optionally '_' or '-' and a type character) sets *number; any other key
// is copied to name (at most 87 characters and a NUL) with *number = 0. Returns the position behind the
// closing quote (end when there is none).
const u8* ReadJsonKey(const u8* p, const u8* end, u32* number, char name[88]);

// Skips one value: up to and past the next ',' outside quotes and brackets, or up to the '}' or ']'
// that closes the enclosing object.
void SkipJsonValue(const u8** p, const u8* end);

// Appends text with JSON escapes undone; \uXXXX (surrogate pairs included) gives UTF-8.
void AppendJsonUnescaped(const u8* text, i32 length, RString* out);

// One scalar into value (null, true 1, false 0, a number as 'E' value or a double with a fraction, a
// quoted text) or, for an object, its members into record. *ok = 1 when a value was read, -1 when no
// memory could be had for it (the value is then null).
const u8* ReadJsonValue(const u8* p, const u8* end, i32* ok, QornLibClient* record, FieldValue* value);

}  // namespace lw::records
