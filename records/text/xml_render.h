// Records written as XML text for people to read (crash reports, flow-error reports, trace lines): one
// element per record named by its tag, one element per field named by its number (or by a dictionary or
// its named-field group), embedded records as nested record elements. There is no reader of this form.
//
// The renderers only read the record and keep no state; they may run on several threads at once. Every
// walk is bounded by the bytes given, each record also by its own length word, and embedding deeper
// than QornLibClient::kMaxDepth is written as Base64 text; a malformed record gives shorter text, never
// a read past the data.
#pragma once

#include <string>

#include "foundation/values/rstring.h"
#include "platform/types.h"
#include "records/codec/foundation_names.h"

namespace lw::records {

class QornLibClient;

// Style letters: 'x' plain (any letter not listed), 7 as 'x' with a field 120 switching raw mode on,
// 'X' names from a dictionary of "DMEF" records, 'M' names from named-field groups and no "APPE"
// naming, 'e' "appt_<3>_<2>_" prefixes in "APPT" records.
constexpr u8 kXmlPlain = 'x';
constexpr u8 kXmlRawSwitch = 7;
constexpr u8 kXmlDictionary = 'X';
constexpr u8 kXmlGroupNames = 'M';
constexpr u8 kXmlAppointment = 'e';

// Every record of the run [data, data + length), back to back. dictionary may be null.
RString RecordsToXml(const u8* data, i32 length, u8 style, QornLibClient* dictionary);
void AppendRecordsXml(std::string* out, const u8* data, i32 length, u8 style, QornLibClient* dictionary);

// The next field at *cursor as one element (or nothing), moving *cursor past it; *cursor becomes null
// where the walk has to stop. The walk never passes end (the end of the record or sub-record walked).
RString FieldToXml(const u8** cursor, const u8* end, QornLibClient* dictionary, u8 style, const char* prefix,
                   i32* rawFlag);

// "Y-M-D h:mm:ss" of a packed '.' value (the six year bits taken unsigned, 2005..2068) when length is 4,
// else the empty text. out holds at least 64 bytes.
void FormatPackedDateTime(const u32* value, i32 length, char* out);

// Every "><" of text becomes ">\n <", the first `limit` of them; the rest is copied unchanged.
std::string BreakXmlLines(const std::string& text, i32 limit = 5000);

// The client's open record as XML: style 7 (field 120 switches raw mode on) when mode is 1, else 'x'.
RString ToXml(const QornLibClient& client, i32 mode);
// ToXml(client, 0) broken into lines: every "><" becomes ">\n <" (the first 5000).
RString ToXmlIndented(const QornLibClient& client);
// The client's whole transmit buffer; a leading "QORN" stream magic is skipped and, with flag bit 0, the
// text is wrapped in "<QORN>" and "</QORN>".
RString ToXmlStream(const QornLibClient& client, u32 flags);

}  // namespace lw::records
