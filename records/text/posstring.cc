// The posstring reader and writer.
//
// The reader never fails: unknown names give field number 0, a value without its closing ')' is empty.
// After an item whose number is 0 one more character is skipped, so items that are not separated by a
// blank lose their first character ("price(1)f3(x)" reads "3(x)" as the next item): a quirk of the
// format that stored texts rely on, kept as it is.
#include "records/text/posstring.h"

#include <cinttypes>
#include <cstdio>
#include <memory>
#include <unordered_map>
#include <vector>

#include "foundation/encoding/ascii.h"
#include "foundation/values/field_value.h"
#include "foundation/values/rstring.h"
#include "records/client/qorn_lib_client.h"
#include "records/codec/field_iterator.h"
#include "records/client/record_dictionary.h"
#include "records/text/record_json_reader.h"

namespace lw::records {

using namespace ::lw::foundation;

namespace {

constexpr i32 kNameMax = 99;        // characters of an item name that are kept
constexpr i32 kLabelMax = 98;       // characters of a dictionary name used as a label
constexpr i32 kLongValueLimit = 80;  // 'E' values of this length or more are dropped

bool IsBlank(u8 c) { return c == ' ' || c == '\t'; }

// Number of the first "DMEF" whose name (162) equals name ignoring case; 0 when none.
u32 LookUpName(const dict::DictIndex* index, const char* name, i32 n) {
  if (!index || n <= 0) return 0;
  const i32 i = index->FindByName(name, n);
  return i < 0 ? 0 : index->Get(i).number;
}

// Name of the first "DMEF" with the number and a non-empty name; empty when none.
RString LookUpNumber(const dict::DictIndex* index, u32 number) {
  RString name;
  const i32 i = index ? index->FindByNumber(number) : -1;
  if (i < 0) return name;
  const RString& full = index->Get(i).name;
  name.Assign(full.GetText(), full.GetLength() < kLabelMax ? full.GetLength() : kLabelMax);
  return name;
}

// Decimal number of a value, read as a 32-bit Windows program read it: blanks, a sign, digits; wraps.
i32 ParseLong(const u8* p, const u8* end) {
  while (p < end && (IsBlank(*p) || *p == '\n' || *p == '\r')) ++p;
  bool negative = false;
  if (p < end && (*p == '-' || *p == '+')) negative = *p++ == '-';
  u32 v = 0;
  while (p < end && IsCDigit(*p)) v = v * 10u + static_cast<u32>(*p++ - '0');
  return static_cast<i32>(negative ? 0u - v : v);
}

}  // namespace

void FieldToPosText(const u8* data, i32 length, u8 type, RString* out) {
  out->Empty();
  if (length <= 0 || !data) return;
  if (type == 's') {
    out->Assign(reinterpret_cast<const char*>(data), length);
    return;
  }
  if (type == 'E' && length >= 4) {
    char text[16];
    std::snprintf(text, sizeof text, "%" PRId32, foundation::LoadI32(data));
    *out = text;
    return;
  }
  FieldValue v;
  QornLibClient::FieldToValue(data, length, type, &v);
  if (v.IsNull()) return;
  v.ConvertToText();
  const u8* bytes = v.GetStoredBytes();
  if (bytes && v.GetByteCount() > 0) out->Assign(reinterpret_cast<const char*>(bytes), v.GetByteCount());
}

void FromPosString(QornLibClient& client, const u8* text, i32 length, QornLibClient* dictionary) {
  if (client.GetTxLength() == 0) client.StartRecord("DATS");
  if (!text || length <= 0) return;
  std::unique_ptr<dict::DictIndex> index;
  if (dictionary) index = std::make_unique<dict::DictIndex>(dict::ClientFields(dictionary));
  const u8* p = text;
  const u8* end = text + length;
  while (p < end) {
    const u8* itemStart = p;
    while (p < end && IsBlank(*p)) ++p;
    if (p >= end) break;

    u32 number = 0;
    u8 type = 's';
    bool numbered = false;
    if ((*p == 'f' || *p == 'F') && p + 1 < end && IsCDigit(p[1])) {
      const u8* q = p + 1;
      u32 n = 0;
      while (q < end && IsCDigit(*q)) n = n * 10u + static_cast<u32>(*q++ - '0');
      if (q + 1 < end && *q == '_') {
        type = q[1];
        q += 2;
      }
      if (n != 0) {
        number = n;
        numbered = true;
        p = q;
      }
    }
    if (!numbered) {
      char name[kNameMax + 1];
      i32 n = 0;
      while (p < end && *p != '(' && *p != '=' && !IsBlank(*p)) {
        if (n < kNameMax) name[n++] = static_cast<char>(*p);
        ++p;
      }
      name[n] = 0;
      number = LookUpName(index.get(), name, n);
    }

    if (p < end && *p == '(') {
      const u8* value = p + 1;
      const u8* q = value;
      i32 depth = 1;
      for (; q < end; ++q) {
        if (*q == '(') {
          ++depth;
        } else if (*q == ')' && --depth == 0) {
          break;
        }
      }
      i32 valueLength = q < end ? static_cast<i32>(q - value) : 0;
      if (type == 'A') {
        client.AddNull(number);
      } else if (type == 'E') {
        if (valueLength < kLongValueLimit) {
          client.AddLong(number, static_cast<u32>(ParseLong(value, value + valueLength)));
        }
      } else {
        client.AddString(number, value, valueLength);
      }
      p = q < end ? q + 1 : end;
    } else {
      client.AddNull(number);
    }
    if (number == 0 && p < end) ++p;
    if (p == itemStart) ++p;  // never stand still on input the rules above do not consume
  }
}

i32 FromText(QornLibClient& client, const char* format, const RString& text, QornLibClient* dictionary) {
  if (!format) return 0;
  i32 n = static_cast<i32>(std::strlen(format));
  const u8* data = reinterpret_cast<const u8*>(text.GetText());
  if (dict::SameNoCase(format, n, "posstring", 9)) {
    FromPosString(client, data, text.GetLength(), dictionary);
    return 1;
  }
  if (dict::SameNoCase(format, n, "json", 4)) {
    // JSON text goes to the JSON reader: read as posstring it would give wrong fields.
    if (client.GetTxLength() == 0) client.StartRecord("DATS");
    JsonToRecord(&client, data, data + text.GetLength(), dictionary, nullptr);
    return 1;
  }
  return 0;
}

void RecordToPosString(RString* out, QornLibClient* record, u32 flags, QornLibClient* dictionary) {
  if (!out) return;
  out->Empty();
  if (!record || record->GetTxLength() < 8) return;

  struct Item {
    u32 id;
    const u8* data;
    i32 length;
    u8 type;
    RString name;
  };
  std::vector<Item> items;
  FieldIterator walk(FieldsAfterHeader(record->GetTxBuffer(), record->GetTxWritePos()), kGroupNames);
  FieldView f;
  while (walk.Next(&f)) {
    if (*f.at == '-') continue;  // fillers are no fields
    Item it{f.id, f.data, f.length, f.type, RString()};
    const ByteRange name = walk.GroupName(f);
    if (name.data()) it.name = QornLibClient::FieldToRString(name.data(), static_cast<i32>(name.size()), 's');
    items.push_back(std::move(it));
  }

  // The last occurrence of each number, found in one pass from the end.
  std::vector<bool> keep(items.size(), true);
  if (flags & 1u) {
    std::unordered_map<u32, bool> seen;
    for (size_t i = items.size(); i-- > 0;) {
      if (!seen.emplace(items[i].id, true).second) keep[i] = false;
    }
  }

  std::unique_ptr<dict::DictIndex> index;
  if (dictionary) index = std::make_unique<dict::DictIndex>(dict::ClientFields(dictionary));
  RString value;
  for (size_t i = 0; i < items.size(); ++i) {
    if (!keep[i]) continue;
    const Item& it = items[i];
    if (!out->IsEmpty()) *out += ' ';
    RString label = LookUpNumber(index.get(), it.id);
    if (label.IsEmpty() && (flags & 2u)) label = it.name;
    if (label.IsEmpty()) {
      char text[16];
      std::snprintf(text, sizeof text, "f%" PRIu32, it.id);
      label = text;
    }
    *out += label;
    *out += '(';
    FieldToPosText(it.data, it.length, it.type, &value);
    out->Append(value.GetText(), value.GetLength());
    *out += ')';
  }
}

}  // namespace lw::records
