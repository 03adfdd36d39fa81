// The string escapes of the system's JSON dialect, shared by the renderers of this library (json_text.cc
// holds them).
#pragma once

#include <string>

#include "platform/types.h"
#include "records/codec/foundation_names.h"
#include "records/text/internal/text_out.h"

namespace lw::records::internal {

// The escape text of every byte in AppendString (at most six bytes; the table row is eight, so a copy of
// a whole row is allowed); length 0 where the byte is copied as it is. Bytes from 0x80 are taken as
// Latin-1 here: AppendString keeps a well-formed UTF-8 sequence as it stands before it looks them up.
struct JsonStringEscapes {
  char text[256][8];
  u8 length[256];
  constexpr JsonStringEscapes() : text{}, length{} {
    for (int b = 0; b < 256; ++b) {
      char* t = text[b];
      u8 n = 0;
      auto put2 = [&](char a, char c) {
        t[0] = a;
        t[1] = c;
        n = 2;
      };
      if (b == '"' || b == '\\' || b == '/') {
        put2('\\', static_cast<char>(b));
      } else if (b == 8) {
        put2('\\', 'b');
      } else if (b == 9) {
        put2('\\', 't');
      } else if (b == 10) {
        put2('\\', 'n');
      } else if (b == 12) {
        put2('\\', 'f');
      } else if (b == 13) {
        put2('\\', 'r');
      } else if (b < 32) {
        t[0] = '\\';
        t[1] = 'u';
        t[2] = '0';
        t[3] = '0';
        t[4] = "0123456789abcdef"[b >> 4];
        t[5] = "0123456789abcdef"[b & 15];
        n = 6;
      } else if (b < 128) {
        n = 0;
      } else if (b == 0x92) {
        t[0] = '\'';
        n = 1;
      } else if (b < 0xA0) {
        t[0] = '.';
        n = 1;
      } else {
        t[0] = static_cast<char>(0xC0 | (b >> 6));
        t[1] = static_cast<char>(0x80 | (b & 0x3F));
        n = 2;
      }
      length[b] = n;
    }
  }
};

inline constexpr JsonStringEscapes kJsonStringEscapes;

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
