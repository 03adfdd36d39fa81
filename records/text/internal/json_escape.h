// The string escapes of the system's JSON dialect, shared by the renderers of this library (json_text.cc
// holds them).
#pragma once

#include <string>

#include "platform/types.h"
#include "records/codec/foundation_names.h"
#include "records/text/internal/text_out.h"

namespace lw::records::internal {

// A quoted JSON string of 8-bit text, byte for byte what FieldValue::EscapeJson writes: '"', '\\' and '/'
// escaped, the named control escapes, other control bytes as \u00xx, 0x92 as an apostrophe, 0x80-0x9F as
// '.', and 0xA0-0xFF as their two-byte UTF-8 form.
void AppendString(std::string* out, const u8* data, i32 length);
void AppendString(TextOut* out, const u8* data, i32 length);

// The inside of a quoted member name (no quotes). Names come from records, so they are escaped: '"',
// '\\' and control bytes are escaped, well-formed UTF-8 is kept as it stands and any other byte above
// 127 is taken as Latin-1 the way AppendString takes it. Plain ASCII names come out unchanged.
void AppendName(std::string* out, const char* data, size_t length);
void AppendName(TextOut* out, const char* data, size_t length);
inline void AppendName(TextOut* out, const std::string& name) { AppendName(out, name.data(), name.size()); }

// The inside of the quoted byte string of a record in raw mode: \0 \t \n \r \" \' \/ \\ escapes, other
// control bytes as a backslash and two lower-case hex digits, every other byte unchanged.
void AppendRawEscaped(TextOut* out, const u8* data, i32 length);

}  // namespace lw::records::internal
