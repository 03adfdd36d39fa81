// The lexing functions of the JSON readers' public header; the lexer the readers run on is inline in
// internal/json_lexer.h.
#include "foundation/encoding/ascii.h"
#include "foundation/values/rstring.h"
#include "records/client/qorn_lib_client.h"
#include "records/text/internal/json_lexer.h"
#include "records/text/record_json_reader.h"

namespace lw::records {

using namespace ::lw::foundation;
using namespace internal::json;

// Number and name are reset before any test, so a caller never sees values of an earlier key.
// Without a quote at p nothing is consumed and p itself comes back.
const u8* ReadJsonKey(const u8* p, const u8* end, u32* number, char name[88]) {
  *number = 0;
  name[0] = 0;
  if (!p || p >= end || (*p != '"' && *p != '\'')) return p;
  ByteRange key;
  bool escaped = false;
  bool closed = false;
  const u8* q = ReadQuoted(p, end, &key, &escaped, &closed);
  KeyNumberOrName(key, number, name);
  return q;
}

// Counts open brackets instead of recursing, so deep nesting costs no stack. The comma after the
// value is consumed too: from {"a":[1,2]},3 the position moves to the 3. Strings are passed over
// whole, as brackets and commas inside them must not count.
void SkipJsonValue(const u8** pp, const u8* end) {
  const u8* p = *pp;
  i64 depth = 0;
  while (p < end) {
    u8 c = *p;
    if (c == '"' || c == '\'') {
      ByteRange body;
      bool escaped = false;
      bool closed = false;
      p = ReadQuoted(p, end, &body, &escaped, &closed);
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      // This bracket closes the caller's own object or array, so it is left for the caller to
      // read.
      if (depth == 0) break;
      --depth;
    } else if (c == ',' && depth == 0) {
      ++p;
      break;
    }
    ++p;
  }
  *pp = p;
}

// Appends to out without clearing it, copying the stretches between backslashes in one piece.
void AppendJsonUnescaped(const u8* text, i32 length, RString* out) {
  if (!text || length <= 0 || !out) return;
  auto hex4 = [&](i32 at, i32* cp) {
    if (at + 4 > length) return false;
    i32 v = 0;
    for (i32 k = 0; k < 4; ++k) {
      u8 c = text[at + k];
      i32 d = IsCDigit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (d < 0) return false;
      v = v * 16 + d;
    }
    *cp = v;
    return true;
  };
  i32 i = 0;
  while (i < length) {
    i32 run = i;
    while (run < length && text[run] != '\\') ++run;
    if (run > i) out->Append(reinterpret_cast<const char*>(text + i), run - i);
    i = run;
    if (i >= length) break;
    if (i + 1 >= length) {  // a lone backslash at the end stays
      *out += '\\';
      break;
    }
    u8 c = text[i + 1];
    i32 cp = 0;
    if (c == 'u' && hex4(i + 2, &cp)) {
      i += 6;
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        i32 low = 0;
        if (i + 1 < length && text[i] == '\\' && text[i + 1] == 'u' && hex4(i + 2, &low) && low >= 0xDC00 &&
            low <= 0xDFFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          i += 6;
        }
      }
      if (cp < 0x80) {
        *out += static_cast<char>(cp);
      } else {
        u8 buf[4];
        u8* w = buf;
        QornLibClient::WriteUtf8Char(&w, cp);
        out->Append(reinterpret_cast<const char*>(buf), static_cast<i32>(w - buf));
      }
      continue;
    }
    char o = static_cast<char>(c);
    switch (c) {
      case 'b': o = 8; break;
      case 'f': o = 12; break;
      case 'n': o = 10; break;
      case 'r': o = 13; break;
      case 't': o = 9; break;
      default: break;
    }
    *out += o;
    i += 2;
  }
}

}  // namespace lw::records
