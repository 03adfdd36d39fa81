// Records rendered as JSON text in the system's own dialect: field names from named-field groups or
// "f" plus the number; fields whose number repeats and all embedded records gathered after the plain
// fields into arrays; fixed text forms for dates, word lists and 8-byte integers; an empty object given
// back as empty text.
//
// The renderers only read the record and keep no state; they may run on several threads at once. Input
// may come from servers: every walk is bounded by the bytes given and by the embedding depth, and the
// text handed to the wizard page is JSON whatever the record holds (names escaped, the raw-JSON field
// checked before it is spliced in, no bare non-numbers), apart from two dialect forms pages rely on: the
// byte strings of raw-mode records and the "??????" of unknown types inside arrays.
#pragma once

#include <string>

#include "foundation/values/rstring.h"
#include "platform/types.h"
#include "records/codec/foundation_names.h"

namespace lw::records {

class QornLibClient;

// Options fields of RecordToJsonText (read with the getters; absent = default).
constexpr u32 kJsonStyle = 110;      // byte, 'J': names from named-field groups; else "f%lu" throughout
constexpr u32 kJsonMode = 111;       // 1 RootType, 2 bare fields, 3 "data" wrapper, 4 "error" wrapper; bit 1024
constexpr u32 kJsonDateForm = 112;   // 1 ISO "T" (default), 2 ISO blank, else the bar form
constexpr u32 kJsonLineBreaks = 113;
constexpr u32 kJsonDatsName = 114;   // name of embedded "DATS" records (top level only)
constexpr u32 kJsonRootName = 115;   // mode 1: RootType value; mode 3: the one inner object's name
constexpr u32 kJsonRawJsonField = 140;
constexpr i32 kJsonModeSingleFlag = 1024;

// One record (mode 2: a bare field list) as JSON, steered by an options record (may be null). level 0
// for a top-level call; a positive level forces the plain-object mode and drops option 114.
RString RecordToJsonText(const u8* data, i32 length, QornLibClient* options, i32 level);
// The same into a standard string (appended), for callers that build larger texts.
void AppendRecordJsonText(std::string* out, const u8* data, i32 length, QornLibClient* options, i32 level);

// The simpler variant without options: style 7 counts as 'j' and lets a field 120 switch raw mode on;
// mode 0, 1 (RootType) or 2 (bare field list). The last argument is not read.
RString RecordToJson(const u8* data, i32 length, u8 style, i32 mode, QornLibClient* ignored);
void AppendRecordJson(std::string* out, const u8* data, i32 length, u8 style, i32 mode);

// The client's open record as JSON (the variant without options, RootType form): style 7 when mode is 1.
RString ToJson(const QornLibClient& client, i32 mode);

}  // namespace lw::records
