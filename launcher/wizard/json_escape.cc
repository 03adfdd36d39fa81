#include "launcher/wizard/json_escape.h"

#include "platform/types.h"

namespace lw::launcher {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendU(std::string* out, u32 unit) {
  char b[6] = {'\\', 'u', kHex[(unit >> 12) & 15], kHex[(unit >> 8) & 15], kHex[(unit >> 4) & 15], kHex[unit & 15]};
  out->append(b, 6);
}

// Length of the valid UTF-8 sequence at p (2-4) and its code point; 0 when the bytes are not one
// (overlong forms, surrogates and values above U+10FFFF are not).
size_t Utf8Sequence(const unsigned char* p, size_t left, u32* cp) {
  unsigned char b = p[0];
  size_t n;
  u32 v, min;
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2, v = b & 0x1Fu, min = 0x80;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3, v = b & 0x0Fu, min = 0x800;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4, v = b & 0x07u, min = 0x10000;
  } else {
    return 0;
  }
  if (left < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    v = (v << 6) | (p[i] & 0x3Fu);
  }
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return n;
}

}  // namespace

void AppendJsonEscaped(std::string* out, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  out->reserve(out->size() + n + n / 8);
  size_t i = 0;
  while (i < n) {
    // Runs of plain characters are copied in one step.
    size_t run = i;
    while (run < n && p[run] >= 32 && p[run] < 128 && p[run] != '"' && p[run] != '\\') ++run;
    if (run > i) {
      out->append(text.data() + i, run - i);
      i = run;
      if (i >= n) break;
    }
    unsigned char c = p[i];
    if (c == '\n') {
      out->append("\\n", 2);
    } else if (c == '\r') {
      out->append("\\r", 2);
    } else if (c == '\\') {
      out->append("\\\\", 2);
    } else if (c >= 0x80) {
      u32 cp = 0;
      size_t len = Utf8Sequence(p + i, n - i, &cp);
      if (len == 0) {
        AppendU(out, c);
      } else {
        if (cp >= 0x10000) {
          cp -= 0x10000;
          AppendU(out, 0xD800 + (cp >> 10));
          AppendU(out, 0xDC00 + (cp & 0x3FF));
        } else {
          AppendU(out, cp);
        }
        i += len;
        continue;
      }
    } else {
      AppendU(out, c);  // controls and the double quote
    }
    ++i;
  }
}

std::string JsonEscape(std::string_view text) {
  std::string out;
  AppendJsonEscaped(&out, text);
  return out;
}

}  // namespace lw::launcher
