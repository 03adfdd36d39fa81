// Helpers of the text reader tests: a record's fields as (number, letter, text, name) rows, and small
// dictionary fixtures.
#pragma once

#include <string>
#include <vector>

#include "foundation/values/rstring.h"
#include "records/text/posstring.h"
#include "records/client/qorn_lib_client.h"
#include "records/client/record_dictionary.h"
#include "records/codec/foundation_names.h"

namespace lw::records::rectest {

struct Row {
  u32 id;
  char type;
  std::string text;
  std::string name;
  bool operator==(const Row& o) const { return id == o.id && type == o.type && text == o.text && name == o.name; }
};

inline std::ostream& operator<<(std::ostream& os, const Row& r) {
  return os << "{" << r.id << " '" << r.type << "' \"" << r.text << "\" name \"" << r.name << "\"}";
}

// The fields of [begin, end) as rows; '+' records and '!' bodies give their tag as text.
inline std::vector<Row> RowsOf(const u8* begin, const u8* end) {
  std::vector<Row> rows;
  QornLibClient meta;
  for (const u8* p = begin; p && p < end;) {
    const u8* at = p;
    u32 id = 0;
    const u8* data = nullptr;
    i32 len = 0;
    u8 type = 0;
    meta.Clear();
    QornLibClient::NextField(&p, end, &id, &data, &len, &type, nullptr, &meta);
    if (!p || p == at) break;
    Row r{id, static_cast<char>(type), "", ""};
    if (type == '+') {
      r.text.assign(reinterpret_cast<const char*>(data), 4);
    } else {
      RString t;
      FieldToPosText(data, len, type, &t);
      r.text.assign(t.GetText(), static_cast<size_t>(t.GetLength()));
    }
    if (meta.GetTxLength() > 8) {
      RString n = dict::FieldText(meta.GetTxBuffer(), meta.GetTxLength(), 2);
      r.name.assign(n.GetText(), static_cast<size_t>(n.GetLength()));
    }
    rows.push_back(r);
  }
  return rows;
}

inline std::vector<Row> Rows(const QornLibClient& c) {
  if (c.GetTxLength() < 8) return {};
  return RowsOf(c.GetTxBuffer() + 8, c.GetTxWritePos());
}

// Rows of the n-th embedded record (tag 0: any) of c's transmit record.
inline std::vector<Row> EmbeddedRows(const QornLibClient& c, i32 n) {
  std::vector<Row> rows;
  if (c.GetTxLength() < 8) return rows;
  dict::ForEachEmbedded({c.GetTxBuffer() + 8, c.GetTxWritePos()}, 0, [&](const u8* rec, i32 len) {
    if (n-- > 0) return false;
    rows = RowsOf(rec + 8, rec + len);
    return true;
  });
  return rows;
}

// A "DMEF" definition embedded into dict.
inline void AddDefinition(QornLibClient* dict, i32 number, const char* name,
                          std::vector<const char*> alternatives = {}) {
  if (dict->GetTxLength() == 0) dict->StartRecord("DICT");
  QornLibClient d;
  d.StartRecord("DMEF");
  d.AddLong(10, static_cast<u32>(number));
  d.AddCString(162, name);
  for (const char* a : alternatives) d.AddCString(166, a);
  dict->EmbedRecord(&d);
}

}  // namespace lw::records::rectest
