#include "records/text/json_text.h"

#include <bit>
#include <cstring>

#include "foundation/encoding/little_endian.h"
#include "foundation/encoding/utf8.h"
#include "records/text/internal/json_escape.h"

namespace lw::records::internal {

using namespace ::lw::foundation;

namespace {

constexpr char kHex[] = "0123456789abcdef";


constexpr u64 kOnes = 0x0101010101010101ull;
constexpr u64 kHighs = 0x8080808080808080ull;

// The high bit of a byte of x that equals c, or of a byte below it where one does (so the lowest bit
// set always marks a byte that does).
inline u64 BytesEqual(u64 x, u8 c) {
  const u64 y = x ^ (kOnes * c);
  return (y - kOnes) & ~y & kHighs;
}
// The same for the bytes below 0x20 and those from 0x80.
inline u64 ControlOrHighBytes(u64 x) { return ((x - kOnes * 0x20) & ~x & kHighs) | (x & kHighs); }

// Eight bytes of a text at once: where the first byte that is not copied as it is stands (8: none).
inline i32 PlainInString(u64 x) {
  const u64 special = ControlOrHighBytes(x) | BytesEqual(x, '"') | BytesEqual(x, '\\') | BytesEqual(x, '/');
  return special == 0 ? 8 : std::countr_zero(special) >> 3;
}
inline i32 PlainInName(u64 x) {
  const u64 special = ControlOrHighBytes(x) | BytesEqual(x, '"') | BytesEqual(x, '\\');
  return special == 0 ? 8 : std::countr_zero(special) >> 3;
}

// Copies the bytes that `Plain` passes eight at a time, up to the first that it does not (or fewer
// than eight left): all eight are stored, the plain ones kept; the caller's room covers the store.
template <i32 (*Plain)(u64)>
inline void CopyPlainWords(const u8*& p, const u8* end, char*& w) {
  while (end - p >= 8) {
    const u64 x = foundation::LoadU64(p);
    std::memcpy(w, &x, 8);
    const i32 plain = Plain(x);
    p += plain;
    w += plain;
    if (plain < 8) break;
  }
}

}  // namespace

void AppendString(TextOut* out, const u8* data, i32 length) {
  const u8* p = data;
  const u8* const end = data && length > 0 ? data + length : data;
  // Room is taken for a slice of the input at a time at its widest (six bytes for one), so that the
  // bytes go out through a plain pointer; a sequence that starts in a slice may run 3 bytes past it.
  constexpr i64 kSlice = 4096;
  char* w = out->Reserve(1);
  *w++ = '"';
  out->Commit(w);
  while (p < end) {
    const u8* const sliceEnd = end - p > kSlice ? p + kSlice : end;
    w = out->Reserve(static_cast<size_t>(sliceEnd - p) * 6 + 8);
    while (p < sliceEnd) {
      CopyPlainWords<PlainInString>(p, sliceEnd, w);  // bytes that need nothing
      while (p < sliceEnd && kJsonStringEscapes.length[*p] == 0) *w++ = static_cast<char>(*p++);
      if (p < sliceEnd) {
        // Text is UTF-8: a well-formed sequence goes out as it is; only stray high bytes are widened.
        const i32 n = *p >= 0x80 ? Utf8SequenceLength(p, static_cast<size_t>(end - p)) : 0;
        if (n > 1) {
          std::memcpy(w, p, static_cast<size_t>(n));
          w += n;
          p += n;
        } else {
          std::memcpy(w, kJsonStringEscapes.text[*p], 8);
          w += kJsonStringEscapes.length[*p];
          ++p;
        }
      }
    }
    out->Commit(w);
  }
  out->push_back('"');
}

void AppendString(std::string* out, const u8* data, i32 length) {
  TextOut t(out);
  AppendString(&t, data, length);
}

// Bytes a name carries as they are: printable ASCII but the quote and the backslash.
struct NameTable {
  bool plain[256];
  constexpr NameTable() : plain{} {
    for (int b = 32; b < 128; ++b) plain[b] = b != '"' && b != '\\';
  }
};
constexpr NameTable kName;

void AppendName(TextOut* out, const char* data, size_t length) {
  const u8* p = reinterpret_cast<const u8*>(data);
  const u8* end = p + length;
  while (p < end) {
    // Runs of plain printable ASCII (nearly every name is one) go out eight bytes at a time, as texts do.
    char* w = out->Reserve(static_cast<size_t>(end - p) + 8);
    CopyPlainWords<PlainInName>(p, end, w);
    while (p < end && kName.plain[*p]) *w++ = static_cast<char>(*p++);
    out->Commit(w);
    if (p == end) break;
    u8 b = *p;
    if (b == '"' || b == '\\') {
      const char escaped[2] = {'\\', static_cast<char>(b)};
      out->append(escaped, 2);
      ++p;
    } else if (b < 32) {
      out->append(kJsonStringEscapes.text[b], kJsonStringEscapes.length[b]);
      ++p;
    } else if (i32 n = Utf8SequenceLength(p, static_cast<size_t>(end - p))) {
      out->append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
      p += n;
    } else {
      out->append(kJsonStringEscapes.text[b], kJsonStringEscapes.length[b]);
      ++p;
    }
  }
}

void AppendName(std::string* out, const char* data, size_t length) {
  TextOut t(out);
  AppendName(&t, data, length);
}

void AppendRawEscaped(TextOut* out, const u8* data, i32 length) {
  for (i32 i = 0; i < length; ++i) {
    u8 b = data[i];
    const char* e = nullptr;
    switch (b) {
      case 0: e = "\\0"; break;
      case 9: e = "\\t"; break;
      case 10: e = "\\n"; break;
      case 13: e = "\\r"; break;
      case '"': e = "\\\""; break;
      case '\'': e = "\\'"; break;
      case '/': e = "\\/"; break;
      case '\\': e = "\\\\"; break;
      default: break;
    }
    if (e) {
      out->append(e, 2);
    } else if (b < 32) {
      out->push_back('\\');
      out->push_back(kHex[b >> 4]);
      out->push_back(kHex[b & 15]);
    } else {
      out->push_back(static_cast<char>(b));
    }
  }
}

namespace {

struct Checker {
  const u8* p;
  const u8* end;
  i32 maxDepth;

  void Blanks() {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
  }
  bool Literal(const char* word) {
    for (const char* w = word; *w; ++w, ++p) {
      if (p >= end || *p != static_cast<u8>(*w)) return false;
    }
    return true;
  }
  static bool IsHex(u8 c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
  bool String() {
    ++p;  // the opening quote
    while (p < end) {
      u8 b = *p;
      if (b == '"') {
        ++p;
        return true;
      }
      if (b < 32) return false;
      if (b == '\\') {
        if (++p >= end) return false;
        u8 e = *p++;
        if (e == 'u') {
          for (int i = 0; i < 4; ++i, ++p) {
            if (p >= end || !IsHex(*p)) return false;
          }
        } else if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') {
          return false;
        }
      } else if (b < 128) {
        ++p;
      } else {
        i32 n = Utf8SequenceLength(p, static_cast<size_t>(end - p));
        if (!n) return false;
        p += n;
      }
    }
    return false;
  }
  bool Digits() {
    const u8* s = p;
    while (p < end && *p >= '0' && *p <= '9') ++p;
    return p > s;
  }
  bool Number() {
    if (*p == '-') ++p;
    if (p >= end) return false;
    if (*p == '0') {
      ++p;
    } else if (!Digits()) {
      return false;
    }
    if (p < end && *p == '.') {
      ++p;
      if (!Digits()) return false;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
      ++p;
      if (p < end && (*p == '+' || *p == '-')) ++p;
      if (!Digits()) return false;
    }
    return true;
  }
  bool Value(i32 depth) {
    Blanks();
    if (p >= end) return false;
    switch (*p) {
      case '{': {
        if (depth >= maxDepth) return false;
        ++p;
        Blanks();
        if (p < end && *p == '}') {
          ++p;
          return true;
        }
        for (;;) {
          Blanks();
          if (p >= end || *p != '"' || !String()) return false;
          Blanks();
          if (p >= end || *p++ != ':') return false;
          if (!Value(depth + 1)) return false;
          Blanks();
          if (p >= end) return false;
          u8 c = *p++;
          if (c == '}') return true;
          if (c != ',') return false;
        }
      }
      case '[': {
        if (depth >= maxDepth) return false;
        ++p;
        Blanks();
        if (p < end && *p == ']') {
          ++p;
          return true;
        }
        for (;;) {
          if (!Value(depth + 1)) return false;
          Blanks();
          if (p >= end) return false;
          u8 c = *p++;
          if (c == ']') return true;
          if (c != ',') return false;
        }
      }
      case '"': return String();
      case 't': return Literal("true");
      case 'f': return Literal("false");
      case 'n': return Literal("null");
      default: return Number();
    }
  }
};

}  // namespace

}  // namespace lw::records::internal

namespace lw::records::json {

bool CheckValue(const u8* data, i32 length, i32* begin, i32* end, i32 maxDepth) {
  if (!data || length <= 0) return false;
  internal::Checker c{data, data + length, maxDepth};
  c.Blanks();
  const u8* first = c.p;
  if (!c.Value(0)) return false;
  const u8* last = c.p;
  c.Blanks();
  if (c.p != c.end) return false;
  if (begin) *begin = static_cast<i32>(first - data);
  if (end) *end = static_cast<i32>(last - data);
  return true;
}

}  // namespace lw::records::json
