// The JSON reader through a mapping text: keys resolved by entries "key=f<N>[:T|_T|-T]" and nested
// "key=[...]" levels.
#include <cstring>
#include <string>
#include <vector>

#include "foundation/encoding/ascii.h"
#include "records/client/qorn_lib_client.h"
#include "records/text/internal/json_lexer.h"
#include "records/text/internal/json_reading.h"
#include "records/text/record_json_reader.h"

namespace lw::records {

using namespace ::lw::foundation;
using namespace internal::json;

namespace {

// One key of a mapping level. An entry is either nested, with children and number 0, or a plain
// field. A type of 0 means the mapping named none; the type only decides how true and false are
// written.
struct MapEntry {
  std::string key;
  u32 number = 0;
  u8 type = 0;
  bool nested = false;
  std::vector<MapEntry> children;
};

// Entries up to the ']' that closes this level (or the end); p is left behind that ']'.
void ParseMapping(const char*& p, const char* end, std::vector<MapEntry>* out, i32 depth) {
  while (p < end) {
    while (p < end && (*p == ',' || *p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')) ++p;
    if (p >= end) return;
    // At the top level there is no open bracket to match, so a stray ']' ends the whole mapping
    // there.
    if (*p == ']') {
      ++p;
      return;
    }
    MapEntry e;
    const char* k = p;
    while (p < end && *p != '=' && *p != ',' && *p != ']') ++p;
    e.key.assign(k, static_cast<size_t>(p - k));
    while (!e.key.empty() && (e.key.back() == ' ' || e.key.back() == '\t')) e.key.pop_back();
    if (p < end && *p == '=') {
      ++p;
      if (p < end && *p == '[') {
        ++p;
        e.nested = true;
        // Past the depth limit the entry stays nested but has no children, so only "f<N>" keys can
        // resolve inside its objects.
        if (depth < QornLibClient::kMaxDepth) {
          ParseMapping(p, end, &e.children, depth + 1);
        } else {
          // The count starts at 1 for the bracket already consumed, and the loop's ++p also runs
          // after the last ']', so p ends behind it just as after a recursive call.
          for (i64 open = 1; p < end && open > 0; ++p) open += *p == '[' ? 1 : *p == ']' ? -1 : 0;
        }
      } else if (p < end && (*p == 'f' || *p == 'F')) {
        // "f12:s" gives number 12 and type 's'; "f12" leaves the type 0.
        ++p;
        while (p < end && IsCDigit(static_cast<u8>(*p))) e.number = e.number * 10u + static_cast<u32>(*p++ - '0');
        if (p + 1 < end && (*p == ':' || *p == '_' || *p == '-')) {
          e.type = static_cast<u8>(p[1]);
          p += 2;
        }
      }
    }
    while (p < end && *p != ',' && *p != ']') ++p;
    if (!e.key.empty()) out->push_back(std::move(e));
  }
}

// Compares exact bytes, case included. The first entry in mapping order wins, so a later duplicate
// key has no effect.
const MapEntry* Lookup(const std::vector<MapEntry>& level, ByteRange key) {
  for (const MapEntry& e : level) {
    if (static_cast<i32>(e.key.size()) == Len(key) && std::memcmp(e.key.data(), key.data(), e.key.size()) == 0) return &e;
  }
  return nullptr;
}

// ReadObject, ReadValue and ReadNested call one another down the text, each returning the position
// where its caller goes on. The mapping level goes down along with them, so a key is looked up
// only among the entries of its own object.
struct MappedReader {
  QornLibClient* errors;

  // One scalar as the mapped field; null when the text at p is no scalar.
  const u8* WriteScalar(QornLibClient* target, u32 number, u8 type, const u8* p, const u8* end) {
    const Scalar s = ScanScalar(p, end);
    switch (s.kind) {
      case Scalar::kText:
        target->AddString(number, s.text.data(), Len(s.text));
        return s.next;
      case Scalar::kTrue:
      case Scalar::kFalse: {
        const bool on = s.kind == Scalar::kTrue;
        if (type == 's') {
          target->AddCString(number, on ? "1" : "0");
        } else {
          target->AddLong(number, on ? 1u : 0u);
        }
        return s.next;
      }
      case Scalar::kNull:
        target->AddNull(number);
        return s.next;
      case Scalar::kNumber:
        // A number that AddNumber turns down is reported like text that is no scalar.
        return AddNumber(target, number, p, s.next) ? s.next : nullptr;
      case Scalar::kNone:
        break;
    }
    return nullptr;
  }

  const u8* ReadObject(QornLibClient* target, const std::vector<MapEntry>& level, const u8* p, const u8* end,
                       i32 depth) {
    p = SkipWs(p, end);
    // The opening brace is optional, so a text that starts at its first member is read too.
    if (p < end && *p == '{') ++p;
    return ForEachMember(p, end, [&](ByteRange key, const u8* at, bool*) {
      const MapEntry* e = Lookup(level, key);
      MapEntry numbered;
      // The mapping goes first: with "f3=f9" the key f3 fills field 9. Only an unmapped "f<N>" key
      // names its field directly, and as such an entry is never nested, an object under it is
      // refused.
      if (!e && ParseNumberedKey(key, &numbered.number, &numbered.type)) e = &numbered;
      if (!e) {
        AddError(errors);
        SkipJsonValue(&at, end);
        return at;
      }
      return ReadValue(target, *e, key, at, end, depth);
    });
  }

  const u8* ReadNested(QornLibClient* target, const MapEntry& e, ByteRange key, const u8* p, const u8* end, i32 depth) {
    if (depth >= QornLibClient::kMaxDepth) {
      SkipJsonValue(&p, end);
      return p;
    }
    // The object is read completely into a client of its own and then embedded. Its tag is made
    // from the JSON key, since a nested entry has no field number.
    QornLibClient sub;
    sub.StartRecordU32(TagOf(Chars(key), Len(key)));
    p = ReadObject(&sub, e.children, p, end, depth + 1);
    target->EmbedRecord(&sub);
    return p;
  }

  // Reads *p unchecked, so p must lie before end.
  const u8* ReadValue(QornLibClient* target, const MapEntry& e, ByteRange key, const u8* p, const u8* end, i32 depth) {
    auto scalar = [&](const u8* at) { return WriteScalar(target, e.number, e.type, at, end); };
    if (*p == '{') {
      if (e.nested) return ReadNested(target, e, key, p, end, depth);
      AddError(errors);
      SkipJsonValue(&p, end);
      return p;
    }
    if (*p == '[') {
      // Each element is written under the same entry: with "a=f3" the member "a":[1,2] adds field
      // 3 twice, and a nested entry embeds one record per object. Elements that do not fit the
      // entry, and arrays within arrays, are skipped.
      return ForEachElement(p, end, [&](const u8* at) {
        if (*at == '{' && e.nested) return ReadNested(target, e, key, at, end, depth);
        if (*at == '{' || *at == '[' || e.nested) {
          SkipJsonValue(&at, end);
          return at;
        }
        return WriteOrSkip(at, end, scalar);
      });
    }
    if (e.nested) {
      SkipJsonValue(&p, end);
      return p;
    }
    return WriteOrSkip(p, end, scalar);
  }
};

}  // namespace

// Adds to the record target already holds and starts none itself. With a null mapping only "f<N>"
// keys resolve.
const u8* JsonToRecordMapped(QornLibClient* target, const char* mapping, const u8* text, const u8* end,
                             QornLibClient* errors) {
  if (!target || !text) return text;
  end = EndOf(text, end);
  std::vector<MapEntry> top;
  if (mapping) {
    const char* m = mapping;
    ParseMapping(m, mapping + std::strlen(mapping), &top, 0);
  }
  MappedReader reader{errors};
  return reader.ReadObject(target, top, text, end, 0);
}

}  // namespace lw::records
