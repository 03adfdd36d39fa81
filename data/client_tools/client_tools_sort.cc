// Reordering the rows of the current client by a field's text or by a date. Both write a new record
// (the record's other fields first, in order, then the rows) and put it in place of the current one.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "data/client_tools/qorn_lib_client_tools.h"
#include "data/client_tools/row_text.h"
#include "foundation/encoding/little_endian.h"
#include "records/client/qorn_lib_decoder.h"

namespace lw::data {

using foundation::FieldValue;
using records::QornLibClient;

namespace {

constexpr i32 kSortKeyMax = 65;

struct TextRow {
  std::string key;
  const u8* data;
  i32 length;
};

}  // namespace

void QornLibClientTools::SortByField(u32 fieldId) {
  if (!current_ || current_->GetTxLength() < 8) return;
  const u8* record = current_->GetTxBuffer();
  const u8* cursor = record + 8;
  const u8* end = record + current_->GetTxLength();
  std::string out;
  out.reserve(static_cast<size_t>(end - record));
  out.append(reinterpret_cast<const char*>(record), 4);
  out.append(4, '\0');
  std::vector<TextRow> rows;
  QornLibClient reader;
  while (cursor && cursor < end) {
    const u8* at = cursor;
    u32 id = 0;
    const u8* data = nullptr;
    i32 n = 0;
    u8 type = 0;
    QornLibClient::NextField(&cursor, end, &id, &data, &n, &type);
    if (!cursor || cursor == at) break;
    if (type != '+') {
      // The field's own bytes, so that a named group or a prefix travels with it.
      out.append(reinterpret_cast<const char*>(at), static_cast<size_t>(cursor - at));
      continue;
    }
    TextRow row{std::string(), data, n};
    FieldValue v;
    if (internal::RowFieldValue(data, n, fieldId, &v, &reader)) {
      char text[kSortKeyMax + 1] = {};
      v.ToText(text, sizeof text);
      row.key = text;
    }
    rows.push_back(std::move(row));
  }
  // The order a selection that takes the first remaining row, unless a later row's key compares below
  // it, gives when an empty key never compares below nor above another (each pair with one empty key
  // compares as 1): the non-empty keys come out in stable order, and an empty key comes out as soon as
  // every row before it is out, that is right behind the last of the non-empty keys before it.
  std::vector<size_t> sorted;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!rows[i].key.empty()) sorted.push_back(i);
  }
  std::stable_sort(sorted.begin(), sorted.end(), [&](size_t a, size_t b) {
    return std::strcmp(rows[a].key.c_str(), rows[b].key.c_str()) < 0;
  });
  std::vector<size_t> rank(rows.size(), 0);
  for (size_t k = 0; k < sorted.size(); ++k) rank[sorted[k]] = k + 1;
  // emptiesAfter[k]: the empty keys that go out right behind the k-th sorted row (0: before them all).
  std::vector<std::vector<size_t>> emptiesAfter(sorted.size() + 1);
  size_t latest = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].key.empty()) {
      emptiesAfter[latest].push_back(i);
    } else {
      latest = std::max(latest, rank[i]);
    }
  }
  auto emit = [&](size_t i) {
    out.push_back('+');
    out.append(reinterpret_cast<const char*>(rows[i].data), static_cast<size_t>(rows[i].length));
  };
  for (size_t k = 0; k <= sorted.size(); ++k) {
    if (k > 0) emit(sorted[k - 1]);
    for (const size_t i : emptiesAfter[k]) emit(i);
  }
  foundation::StoreU32(reinterpret_cast<u8*>(out.data()) + 4, static_cast<u32>(out.size()));
  ReplaceCurrentRecord(out);
}

namespace {

struct DatedRow {
  foundation::SystemTime date{};
  const u8* data;
  i32 length;
};

// Year, month, day, hour, minute and second, compared as unsigned numbers in that order.
bool Earlier(const foundation::SystemTime& a, const foundation::SystemTime& b) {
  const u16 x[] = {a.year, a.month, a.day, a.hour, a.minute, a.second};
  const u16 y[] = {b.year, b.month, b.day, b.hour, b.minute, b.second};
  return std::lexicographical_compare(std::begin(x), std::end(x), std::begin(y), std::end(y));
}

}  // namespace

void QornLibClientTools::MergeByDate(u32 fieldId, i32 order) {
  if (!current_ || current_->GetTxLength() < 8) return;
  const u8* record = current_->GetTxBuffer();
  const i32 length = current_->GetTxLength();
  QornLibClient out;
  out.StartRecordU32(foundation::LoadU32(record));
  std::vector<DatedRow> rows;
  QornLibClient reader;
  records::QornLibClientDecoder decoder(record, length);
  while (decoder.Next()) {
    if (decoder.GetType() != '+') {
      out.AddDecodedField(&decoder, 1);
      continue;
    }
    DatedRow row{foundation::SystemTime{}, decoder.GetData(), decoder.GetLength()};
    FieldValue v;
    if (internal::RowFieldValue(row.data, row.length, fieldId, &v, &reader) && v.ConvertToSystemTime()) {
      row.date = v.GetSystemTime();
    }
    rows.push_back(row);
  }
  // A candidate gives way only to a strictly earlier (order 0) or later (order 1) date, so equal dates
  // keep their order; any other order keeps every row where it is.
  if (order == 0) {
    std::stable_sort(rows.begin(), rows.end(), [](const DatedRow& a, const DatedRow& b) { return Earlier(a.date, b.date); });
  } else if (order == 1) {
    std::stable_sort(rows.begin(), rows.end(), [](const DatedRow& a, const DatedRow& b) { return Earlier(b.date, a.date); });
  }
  for (const DatedRow& row : rows) out.EmbedRecordBytes(row.data, row.length);
  const std::string bytes(reinterpret_cast<const char*>(out.GetTxBuffer()), static_cast<size_t>(out.GetTxLength()));
  ReplaceCurrentRecord(bytes);
}

}  // namespace lw::data
