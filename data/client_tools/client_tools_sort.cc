// Reordering the rows of the current client by a field's text or by a date. Both write a new record
// (the record's other fields first, in order, then the rows) and put it in place of the current one.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "data/client_tools/qorn_lib_client_tools.h"
#include "data/client_tools/row_text.h"
#include "foundation/encoding/little_endian.h"
#include "records/client/qorn_lib_decoder.h"
#include "records/codec/field_head.h"
#include "records/codec/field_iterator.h"

namespace lw::data {

using foundation::FieldValue;
using records::QornLibClient;

namespace {

constexpr i32 kSortKeyMax = 65;

// A row's sort key as the sort compares it: its first 12 bytes packed big-endian (zero-padded, so that
// comparing the words compares the bytes as unsigned characters, a shorter key below a longer one it
// begins) and the row's place, to keep equal keys in the order of their rows. The rest of a longer key
// waits in an arena for the rare pair whose first 12 bytes are the same.
struct SortKey {
  u64 head;
  u32 next;
  u32 row;  // the row's place, and kLongKey when the key is longer than 12 bytes

  static constexpr u32 kLongKey = 0x80000000u;
  // The key's text bytes: the first kHeadBytes in head, the next kTailBytes in next.
  static constexpr size_t kHeadBytes = sizeof(u64);
  static constexpr size_t kTailBytes = sizeof(u32);
  static constexpr size_t kKeyBytes = kHeadBytes + kTailBytes;
  u32 Place() const { return row & ~kLongKey; }
};

// Bytes of the record: an offset into it and a length.
struct Span {
  u32 at;
  u32 length;
};

u64 PackBigEndian(const char* bytes, size_t n, size_t width) {
  u64 word = 0;
  for (size_t i = 0; i < width; ++i) word = (word << 8) | (i < n ? static_cast<u8>(bytes[i]) : 0u);
  return word;
}

// The rows of the record: how many, for the tables to be made once at their size.
size_t RowsIn(const u8* record, i32 length) {
  size_t rows = 0;
  internal::ForEachRow(record, length, [&](const u8*, const u8*, i32) {
    ++rows;
    return true;
  });
  return rows;
}

}  // namespace

void QornLibClientTools::SortByField(u32 fieldId) {
  if (!current_ || current_->GetTxLength() < 8) return;
  const u8* record = current_->GetTxBuffer();
  const size_t rowCount = RowsIn(record, current_->GetTxLength());
  // A record of more rows than a place can number is no record this client could have held.
  if (rowCount >= SortKey::kLongKey) return;
  // The rows in their new order, made first: the tables below go before the new record is written, so
  // that it takes their memory and a sort holds little more than the record twice over at its peak.
  std::vector<Span> order;
  order.reserve(rowCount);
  std::vector<Span> others;     // the record's other fields, as their own bytes
  std::vector<Span> rows;       // the rows' records (behind their '+'), in order
  std::vector<SortKey> keys;    // the rows with a non-empty key
  std::vector<u32> emptyRows;   // the others
  std::vector<u32> tailOf;      // by place: offset of a long key's bytes past the 12th in tails
  std::string tails;            // those bytes, each NUL-terminated
  rows.reserve(rowCount);
  keys.reserve(rowCount);
  FieldValue v;
  char text[kSortKeyMax + 1];
  records::FieldIterator it(records::FieldsAfterHeader(record, record + current_->GetTxLength()));
  records::FieldView f;
  while (it.Next(&f)) {
    if (f.type != '+') {
      // The field's own bytes, so that a named group or a prefix travels with it.
      others.push_back({static_cast<u32>(f.at - record), static_cast<u32>(f.next - f.at)});
      continue;
    }
    const u32 place = static_cast<u32>(rows.size());
    rows.push_back({static_cast<u32>(f.data - record), static_cast<u32>(f.length)});
    v.Release();
    v.Init();
    text[0] = 0;
    if (internal::RowFieldValue(f.data, f.length, fieldId, &v)) v.ToText(text, sizeof text);
    const size_t length = std::strlen(text);
    if (length == 0) {
      emptyRows.push_back(place);
      continue;
    }
    constexpr size_t kHead = SortKey::kHeadBytes;
    SortKey key{PackBigEndian(text, length, kHead),
                length > kHead ? static_cast<u32>(PackBigEndian(text + kHead, length - kHead, SortKey::kTailBytes)) : 0,
                place};
    if (length > SortKey::kKeyBytes) {
      key.row |= SortKey::kLongKey;
      if (tailOf.empty()) tailOf.resize(rowCount);
      tailOf[place] = static_cast<u32>(tails.size());
      tails.append(text + SortKey::kKeyBytes, length - SortKey::kKeyBytes);
      tails.push_back('\0');
    }
    keys.push_back(key);
  }
  // Byte order of the keys, equal keys in the order of their rows: the order a stable sort gives.
  const char* const tailBytes = tails.data();
  const u32* const tailAt = tailOf.data();
  std::sort(keys.begin(), keys.end(), [tailBytes, tailAt](const SortKey& a, const SortKey& b) {
    if (a.head != b.head) return a.head < b.head;
    if (a.next != b.next) return a.next < b.next;
    const bool longA = (a.row & SortKey::kLongKey) != 0;
    const bool longB = (b.row & SortKey::kLongKey) != 0;
    if (longA != longB) return longB;  // the 12-byte key is the other's beginning
    if (longA) {
      const int c = std::strcmp(tailBytes + tailAt[a.Place()], tailBytes + tailAt[b.Place()]);
      if (c != 0) return c < 0;
    }
    return a.Place() < b.Place();
  });
  // The order a selection that takes the first remaining row, unless a later row's key compares below
  // it, gives when an empty key never compares below nor above another (each pair with one empty key
  // compares as 1): the non-empty keys come out in stable order, and an empty key comes out as soon as
  // every row before it is out, that is right behind the last of the non-empty keys before it.
  if (emptyRows.empty()) {
    for (const SortKey& k : keys) order.push_back(rows[k.Place()]);
  } else {
    // rank[place]: 1 + where a row with a key stands in the sorted order.
    std::vector<u32> rank(rows.size(), 0);
    for (size_t k = 0; k < keys.size(); ++k) rank[keys[k].Place()] = static_cast<u32>(k + 1);
    // An empty key goes out behind the highest rank before it; those ranks only grow along the rows,
    // so the empty keys, in their order, merge with the sorted keys in one pass.
    size_t nextEmpty = 0;
    u32 latest = 0;
    u32 scanned = 0;  // rows whose rank went into latest
    auto emptiesUpTo = [&](size_t sorted) {
      for (; nextEmpty < emptyRows.size(); ++nextEmpty) {
        const u32 place = emptyRows[nextEmpty];
        for (; scanned < place; ++scanned) latest = std::max(latest, rank[scanned]);
        if (latest > sorted) return;
        order.push_back(rows[place]);
      }
    };
    emptiesUpTo(0);
    for (size_t k = 0; k < keys.size(); ++k) {
      order.push_back(rows[keys[k].Place()]);
      emptiesUpTo(k + 1);
    }
  }
  std::vector<SortKey>().swap(keys);
  std::vector<u32>().swap(emptyRows);
  std::vector<u32>().swap(tailOf);
  std::string().swap(tails);
  std::vector<Span>().swap(rows);
  size_t size = 8;
  for (const Span& s : others) size += s.length;
  for (const Span& s : order) size += 1 + s.length;
  std::unique_ptr<u8[]> out(new u8[size]);
  u8* put = out.get();
  std::memcpy(put, record, 4);
  records::wire::StoreRecordLength(put, static_cast<u32>(size));
  put += 8;
  for (const Span& s : others) {
    std::memcpy(put, record + s.at, s.length);
    put += s.length;
  }
  for (const Span& s : order) {
    *put++ = '+';
    std::memcpy(put, record + s.at, s.length);
    put += s.length;
  }
  ReplaceCurrentRecord(out.get(), size);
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
  records::QornLibClientDecoder decoder(record, length);
  while (decoder.Next()) {
    if (decoder.GetType() != '+') {
      out.AddDecodedField(&decoder, 1);
      continue;
    }
    DatedRow row{foundation::SystemTime{}, decoder.GetData(), decoder.GetLength()};
    FieldValue v;
    if (internal::RowFieldValue(row.data, row.length, fieldId, &v) && v.ConvertToSystemTime()) {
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
  ReplaceCurrentRecord(out.GetTxBuffer(), static_cast<size_t>(out.GetTxLength()));
}

}  // namespace lw::data
