// The XML reader of records: a small scanner over elements, bounded by `end` and by the nesting limit.
// Names resolve by exact length ignoring case, so "<p>" never stands for a definition named "Price".
#include "records/text/record_xml_reader.h"

#include <cstring>

#include "foundation/encoding/ascii.h"
#include "foundation/values/rstring.h"
#include "records/client/qorn_lib_client.h"
#include "records/client/record_dictionary.h"

namespace lw::records {

using namespace ::lw::foundation;

namespace {

bool IsSpace(u8 c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

const u8* Find(const u8* p, const u8* end, u8 c) {
  const void* hit = p < end ? std::memchr(p, c, static_cast<size_t>(end - p)) : nullptr;
  return hit ? static_cast<const u8*>(hit) : end;
}

void AddError(QornLibClient* errors) {
  if (!errors) return;
  if (errors->GetTxLength() == 0) errors->StartRecord("QERR");
  static const u8 kEmpty[8] = {'Q', 'E', 'R', 'R', 8, 0, 0, 0};
  errors->EmbedRecordBytes(kEmpty, 8);
}

// Skips an element whose start tag ends at tagEnd (behind its '>') with its content, up to and past
// its matching end tag. Returns the position behind it (end when the text ends first).
const u8* SkipElement(const u8* p, const u8* end) {
  i64 depth = 1;
  while (p < end) {
    p = Find(p, end, '<');
    if (p >= end) return end;
    const u8* close = Find(p, end, '>');
    if (close >= end) return end;
    if (p + 1 < end && p[1] == '/') {
      --depth;
    } else if (p + 1 < end && (p[1] == '!' || p[1] == '?')) {
      // comments and declarations do not nest
    } else if (close[-1] != '/') {
      ++depth;
    }
    p = close + 1;
    if (depth == 0) return p;
  }
  return end;
}

struct Name {
  const char* p;
  i32 n;
};

// What an element stands for.
struct Target {
  enum Kind { kUnknown, kField, kGroup } kind = kUnknown;
  u32 number = 0;
  RString name;  // the definition's name: the field is written named
  u32 tag = 0;
  ByteRange dict;
};

Target Resolve(dict::DictIndexCache* indexes, ByteRange dict, Name name, u8 after) {
  Target t;
  if (!dict.empty()) {
    const dict::DictIndex& index = indexes->Get(dict);
    i32 i = index.FindByFirstAlternative(name.p, name.n);
    if (i < 0) i = index.FindByName(name.p, name.n);
    if (i >= 0) {
      t.kind = Target::kField;
      t.number = index.Get(i).number;
      t.name = index.Get(i).name;
      return t;
    }
    // Group names compare with letter case, as the definitions give them; the first match only.
    i = index.FindGroup(name.p, name.n, true);
    if (i >= 0) {
      t.kind = Target::kGroup;
      t.tag = index.Get(i).groupTag;
      t.dict = index.Get(i).fields;
      return t;
    }
  }
  // 'f' and digits, then '_' (and anything) inside the name, or the name ends at '>'.
  if (name.n >= 2 && (name.p[0] == 'f' || name.p[0] == 'F') && IsCDigit(static_cast<u8>(name.p[1]))) {
    i32 i = 1;
    u32 n = 0;
    while (i < name.n && IsCDigit(static_cast<u8>(name.p[i]))) n = n * 10u + static_cast<u32>(name.p[i++] - '0');
    if ((i < name.n && name.p[i] == '_') || (i == name.n && after == '>')) {
      t.kind = Target::kField;
      t.number = n;
    }
  }
  return t;
}

// Content of 1 to 9 characters: an optional '-', digits, no leading '0'.
bool IsShortNumber(const u8* p, i32 n, i32* value) {
  if (n < 1 || n > 9) return false;
  i32 i = 0;
  bool negative = p[0] == '-';
  if (negative) i = 1;
  if (i >= n || p[0] == '0') return false;
  i32 v = 0;
  for (; i < n; ++i) {
    if (!IsCDigit(p[i])) return false;
    v = v * 10 + (p[i] - '0');
  }
  *value = negative ? -v : v;
  return true;
}

const u8* Parse(QornLibClient* target, const u8* p, const u8* end, ByteRange dict, QornLibClient* errors,
                i32 depth, dict::DictIndexCache* indexes) {
  for (;;) {
    const u8* stepStart = p;
    while (p < end && IsSpace(*p)) ++p;
    if (p >= end) return end;
    if (*p != '<') {
      p = Find(p, end, '<');  // stray text between elements
      if (p >= end) return end;
    }
    if (p + 1 < end && p[1] == '/') {
      const u8* close = Find(p, end, '>');
      return close >= end ? end : Find(close + 1, end, '<');
    }
    const u8* nameStart = p + 1;
    const u8* q = nameStart;
    while (q < end && *q != ' ' && *q != '\t' && *q != '/' && *q != '>' && *q != '\r' && *q != '\n') ++q;
    const u8* close = Find(q, end, '>');
    if (close >= end) return end;
    Name name{reinterpret_cast<const char*>(nameStart), static_cast<i32>(q - nameStart)};
    const bool empty = close[-1] == '/';
    const u8* content = close + 1;

    if (name.n > 0 && (name.p[0] == '!' || name.p[0] == '?')) {
      // Comments, CDATA and declarations carry no fields.
      if (name.n >= 3 && std::memcmp(name.p, "!--", 3) == 0) {
        const u8* e = content;
        while (e + 2 < end && !(e[0] == '-' && e[1] == '-' && e[2] == '>')) ++e;
        p = e + 2 < end ? e + 3 : end;
      } else {
        p = content;
      }
      if (p == stepStart) return p;
      continue;
    }

    Target t = Resolve(indexes, dict, name, q < end ? *q : 0);
    if (t.kind == Target::kUnknown) {
      AddError(errors);
      p = empty ? content : SkipElement(content, end);
    } else if (t.kind == Target::kGroup) {
      if (empty) {
        p = content;
      } else if (depth >= QornLibClient::kMaxDepth) {
        p = SkipElement(content, end);
      } else {
        QornLibClient sub;
        sub.StartRecordU32(t.tag);
        p = Parse(&sub, content, end, t.dict, errors, depth + 1, indexes);
        if (sub.GetTxLength() > 8) target->EmbedRecord(&sub);
      }
    } else {
      const char* defName = t.name.IsEmpty() ? nullptr : t.name.GetText();
      if (empty) {
        if (defName) {
          target->AddNamedNull(t.number, defName);
        } else {
          target->AddNull(t.number);
        }
        p = content;
      } else {
        const u8* textEnd = Find(content, end, '<');
        const i32 n = static_cast<i32>(textEnd - content);
        i32 v = 0;
        if (IsShortNumber(content, n, &v)) {
          if (defName) {
            target->AddNamedLong(t.number, defName, v);
          } else {
            target->AddLong(t.number, static_cast<u32>(v));
          }
        } else if (defName) {
          target->AddNamedXmlText(t.number, defName, content, n);
        } else {
          target->AddXmlText(t.number, content, n);
        }
        // Behind the next '>': the end tag's (child elements of a field are not read).
        const u8* tagEnd = Find(textEnd, end, '>');
        p = tagEnd < end ? tagEnd + 1 : end;
      }
    }
    if (p == stepStart) return p;
  }
}

}  // namespace

const u8* XmlToRecord(QornLibClient* target, const u8* text, const u8* end, QornLibClient* dictionary,
                      QornLibClient* errors) {
  if (!target || !text) return text;
  if (!end) end = text + std::strlen(reinterpret_cast<const char*>(text));
  const u8* p = text;
  while (p < end && IsSpace(*p)) ++p;
  if (end - p >= 2 && p[0] == '<' && p[1] == '?') p = Find(p + 2, end, '<');
  dict::DictIndexCache indexes;
  return Parse(target, p, end, dict::ClientFields(dictionary), errors, 0, &indexes);
}

}  // namespace lw::records
