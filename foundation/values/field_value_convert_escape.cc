// FieldValue escaped for JSON and XML renderings. The output is UTF-8. Text on this system is UTF-8, so
// well-formed sequences are copied as they are; a stray high byte is taken as Latin-1 (with the one
// Windows punctuation byte 0x92, a right single quote, mapped to an apostrophe) and widened.
#include <cstdlib>
#include <cstring>

#include "foundation/values/field_value.h"
#include "foundation/encoding/utf8.h"
#include "foundation/system/allocation.h"

namespace lw::foundation {

namespace {

// Numbers are written as they print, marked preformatted so writers do not quote them.
// True when text[0..n) is a number as JSON writes one: -?digits[.digits][(e|E)[+-]digits].
bool IsJsonNumber(const char* text, i32 n) {
  i32 i = 0;
  auto digits = [&] {
    const i32 start = i;
    while (i < n && text[i] >= '0' && text[i] <= '9') ++i;
    return i > start;
  };
  if (i < n && text[i] == '-') ++i;
  if (!digits()) return false;
  if (i < n && text[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == n;
}

// A value whose subtype says number goes out bare, as its text form. Only a text form that is a number
// may: a byte string that a received field marked as a number would otherwise put its raw bytes into the
// document unescaped. Returns false, leaving out alone, when the text form is not a number.
bool NumberText(const FieldValue& v, FieldValue* out) {
  FieldValue copy(v);
  char buf[99];
  const i32 n = copy.ToText(buf, sizeof buf);
  if (n <= 0 || n >= static_cast<i32>(sizeof buf) || !IsJsonNumber(buf, n)) return false;
  out->SetText(buf, static_cast<u32>(n));
  out->subtype = kFvsPreformatted;
  return true;
}

bool IsNumber(const FieldValue& v) { return v.subtype == kFvsInteger || v.subtype == kFvsFloat; }

// Scratch space for an escaped text: on the stack for small inputs, else the heap; sized in size_t so no
// input length can overflow the computation.
class Scratch {
 public:
  explicit Scratch(size_t need) {
    if (need > sizeof small_) {
      heap_ = static_cast<char*>(AllocateBlock(need));
      p_ = heap_;
    }
  }
  ~Scratch() { FreeBlock(heap_); }
  char* get() const { return p_; }

 private:
  char small_[300];
  char* heap_ = nullptr;
  char* p_ = small_;
};

char* PutUtf8(char* o, u8 b) {
  *o++ = static_cast<char>(0xC0 | (b >> 6));
  *o++ = static_cast<char>(0x80 | (b & 0x3F));
  return o;
}

// Copies the well-formed UTF-8 sequence at p[i] (i < n) and moves i to its last byte; false for a stray byte.
bool CopyUtf8Sequence(const u8* p, i32 n, i32* i, char** o) {
  const i32 k = Utf8SequenceLength(p + *i, static_cast<size_t>(n - *i));
  if (k < 2) return false;
  std::memcpy(*o, p + *i, static_cast<size_t>(k));
  *o += k;
  *i += k - 1;
  return true;
}

void Finish(FieldValue* out, const char* begin, const char* end) {
  out->SetText(begin, static_cast<u32>(end - begin));
}

// The frame every escape shares: numbers go out as they print; text is escaped by body(p, n, o), which
// writes at o (room for six bytes per input byte and six more) and returns where it stopped.
template <typename Body>
void Escape(const FieldValue& v, FieldValue* out, Body&& body) {
  if (IsNumber(v) && NumberText(v, out)) return;
  const u8* p = v.GetData();
  i32 n = v.GetLength();
  if (!p || n < 0) n = 0;
  Scratch scratch(static_cast<size_t>(n) * 6 + 6);
  char* begin = scratch.get();
  if (!begin) {
    out->SetNull();
    return;
  }
  Finish(out, begin, body(p, n, begin));
}

// The three characters XML markup gives meaning to, as entities; false for any other byte.
bool PutXmlEntity(u8 b, char** o) {
  const char* entity = b == '&' ? "&amp;" : b == '<' ? "&lt;" : b == '>' ? "&gt;" : nullptr;
  if (!entity) return false;
  const size_t k = std::strlen(entity);
  std::memcpy(*o, entity, k);
  *o += k;
  return true;
}

}  // namespace

i32 FieldValue::EscapeJson(FieldValue* out) const {
  if (!out) return 1;
  Escape(*this, out, [](const u8* p, i32 n, char* o) {
    static const char kHex[] = "0123456789abcdef";
    *o++ = '"';
    for (i32 i = 0; i < n; ++i) {
      const u8 b = p[i];
      switch (b) {
        case '"':
        case '\\':
        case '/':
          *o++ = '\\';
          *o++ = static_cast<char>(b);
          break;
        case 8: *o++ = '\\'; *o++ = 'b'; break;
        case 9: *o++ = '\\'; *o++ = 't'; break;
        case 10: *o++ = '\\'; *o++ = 'n'; break;
        case 12: *o++ = '\\'; *o++ = 'f'; break;
        case 13: *o++ = '\\'; *o++ = 'r'; break;
        default:
          if (b < 32) {
            *o++ = '\\';
            *o++ = 'u';
            *o++ = '0';
            *o++ = '0';
            *o++ = kHex[b >> 4];
            *o++ = kHex[b & 15];
          } else if (b < 128) {
            *o++ = static_cast<char>(b);
          } else if (CopyUtf8Sequence(p, n, &i, &o)) {
            // already UTF-8
          } else if (b == 0x92) {
            *o++ = '\'';
          } else if (b < 0xA0) {
            *o++ = '.';
          } else {
            o = PutUtf8(o, b);
          }
      }
    }
    *o++ = '"';
    return o;
  });
  return 1;
}

i32 FieldValue::EscapeXmlUtf8(FieldValue* out) const {
  if (!out) return 1;
  Escape(*this, out, [](const u8* p, i32 n, char* o) {
    for (i32 i = 0; i < n; ++i) {
      const u8 b = p[i];
      if (PutXmlEntity(b, &o)) {
        // markup
      } else if ((b >= 32 && b < 128) || b == 9 || b == 10 || b == 13) {
        *o++ = static_cast<char>(b);
      } else if (b >= 0x80 && CopyUtf8Sequence(p, n, &i, &o)) {
        // already UTF-8
      } else if (b == 0x92) {
        *o++ = '\'';
      } else if (b >= 0xA0) {
        o = PutUtf8(o, b);
      } else {
        *o++ = '.';
      }
    }
    return o;
  });
  return 1;
}

i32 FieldValue::EscapeXml(FieldValue* out) const {
  if (!out) return 1;
  Escape(*this, out, [](const u8* p, i32 n, char* o) {
    for (i32 i = 0; i < n; ++i) {
      if (!PutXmlEntity(p[i], &o)) *o++ = static_cast<char>(p[i]);
    }
    return o;
  });
  return 1;
}

}  // namespace lw::foundation
