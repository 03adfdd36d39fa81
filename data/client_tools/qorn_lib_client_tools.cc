#include "data/client_tools/qorn_lib_client_tools.h"
#include "data/client_tools/row_text.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace lw::data {

using records::QornLibClient;

namespace {

struct Field {
  u32 id;
  u8 type;
  const u8* data;
  i32 length;
  const u8* start;
  const u8* end;
};

// The top-level fields of record bytes (header included), through the bounded reader.
std::vector<Field> FieldsOf(const u8* record, i32 length) {
  std::vector<Field> fields;
  if (!record || length < 8) return fields;
  const u8* cursor = record + 8;
  const u8* end = record + length;
  while (cursor && cursor < end) {
    Field f{};
    // The field's whole extent (a prefix or named group included), so that copying it loses nothing.
    f.start = cursor;
    QornLibClient::NextField(&cursor, end, &f.id, &f.data, &f.length, &f.type);
    if (!cursor) break;
    f.end = cursor;
    fields.push_back(f);
  }
  return fields;
}

// The first field of the number as a 32-bit number; false when absent.
bool LongOf(const u8* record, i32 length, u32 id, i32* out) {
  for (const Field& f : FieldsOf(record, length)) {
    if (f.id != id || f.type == '+') continue;
    *out = QornLibClient::FieldToLong(f.data, f.length, f.type);
    return true;
  }
  return false;
}

}  // namespace

namespace internal {

bool FindRowField(const u8* record, i32 length, u32 id, const u8** data, i32* n, u8* type) {
  if (!record || length < 8) return false;
  const u8* cursor = record + 8;
  const u8* end = record + length;
  while (cursor && cursor < end) {
    u32 fid = 0;
    QornLibClient::NextField(&cursor, end, &fid, data, n, type);
    if (!cursor) break;
    if (fid == id && *type != '+') return true;
  }
  return false;
}

std::string RowFieldText(const u8* record, i32 length, u32 id) {
  const u8* data = nullptr;
  i32 n = 0;
  u8 type = 0;
  if (!FindRowField(record, length, id, &data, &n, &type)) return std::string();
  if (type == 's') {
    std::string s(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    const size_t nul = s.find('\0');
    if (nul != std::string::npos) s.resize(nul);
    return s;
  }
  foundation::FieldValue v;
  v.DecodeWire(static_cast<char>(type), data, n);
  if (v.IsNull()) return std::string();
  if (v.IsText()) {
    std::string s(v.CStr(), static_cast<size_t>(v.GetByteCount()));
    const size_t nul = s.find('\0');
    if (nul != std::string::npos) s.resize(nul);
    return s;
  }
  char text[128];
  v.ToText(text, sizeof text);
  return text;
}

}  // namespace internal

namespace {

using internal::RowFieldText;

const u8* Bytes(const std::string& s) { return reinterpret_cast<const u8*>(s.data()); }
i32 Size(const std::string& s) { return static_cast<i32>(s.size()); }

}  // namespace

i32 QornLibClientTools::ContainsIgnoreCase(const char* haystack, const char* needle) {
  if (!haystack || !needle) return 0;
  const size_t n = std::strlen(needle);
  if (n == 0) return 1;
  for (const char* p = haystack; *p; ++p) {
    size_t i = 0;
    while (i < n && p[i] &&
           std::tolower(static_cast<unsigned char>(p[i])) == std::tolower(static_cast<unsigned char>(needle[i]))) {
      ++i;
    }
    if (i == n) return 1;
  }
  return 0;
}

std::vector<std::string> QornLibClientTools::Rows() const {
  std::vector<std::string> rows;
  const QornLibClient* c = Current();
  if (!c) return rows;
  for (const Field& f : FieldsOf(c->GetTxBuffer(), c->GetTxLength())) {
    if (f.type == '+') rows.emplace_back(reinterpret_cast<const char*>(f.data), static_cast<size_t>(f.length));
  }
  return rows;
}

i32 QornLibClientTools::FindRowIndex(u32 fieldId, i32 value) {
  const std::vector<std::string> rows = Rows();
  for (size_t i = 0; i < rows.size(); ++i) {
    i32 v = 0;
    if (LongOf(Bytes(rows[i]), Size(rows[i]), fieldId, &v) && v == value) return static_cast<i32>(i);
  }
  return -1;
}

i32 QornLibClientTools::FindRow(u32 fieldId, i32 value, QornLibClient* row) {
  const i32 index = FindRowIndex(fieldId, value);
  if (index < 0) return 0;
  if (row) {
    const std::string r = Rows()[static_cast<size_t>(index)];
    row->Clear();
    row->AppendRaw(Bytes(r), Size(r));
  }
  return 1;
}

i32 QornLibClientTools::CountRows(QornLibClient* client, const char* tag) {
  if (!client) return 0;
  // The reply is where this count looks (the other tools read the transmit record).
  const u8* fields = client->GetRxFields();
  const u8* end = client->GetRxEnd();
  if (!fields || !end || end < fields) return 0;
  const i32 length = static_cast<i32>(end - fields);
  std::string record(8, '\0');
  record.append(reinterpret_cast<const char*>(fields), static_cast<size_t>(length));
  i32 count = 0;
  for (const Field& f : FieldsOf(Bytes(record), Size(record))) {
    if (f.type != '+') continue;
    if (!tag || !*tag || (f.length >= 4 && std::strncmp(reinterpret_cast<const char*>(f.data), tag, 4) == 0)) {
      ++count;
    }
  }
  return count;
}

i32 QornLibClientTools::FirstDifference(const u8* a, i32 aLength, const u8* b, i32 bLength, u32 skip1,
                                        u32 skip2) {
  const std::vector<Field> fa = FieldsOf(a, aLength);
  const std::vector<Field> fb = FieldsOf(b, bLength);
  // Fields of a number by occurrence: the k-th of A against the k-th of B.
  auto byNumber = [](const std::vector<Field>& fields) {
    std::unordered_map<u32, std::vector<const Field*>> m;
    for (const Field& f : fields) m[f.id].push_back(&f);
    return m;
  };
  auto ma = byNumber(fa);
  auto mb = byNumber(fb);
  auto differs = [](const Field* x, const Field* y) {
    const size_t nx = static_cast<size_t>(x->end - x->start);
    const size_t ny = static_cast<size_t>(y->end - y->start);
    return nx != ny || std::memcmp(x->start, y->start, nx) != 0;
  };
  std::unordered_map<u32, size_t> seenA;
  for (const Field& f : fa) {
    if (f.id == skip1 || f.id == skip2) continue;
    const size_t k = seenA[f.id]++;
    auto it = mb.find(f.id);
    if (it == mb.end() || k >= it->second.size() || differs(&f, it->second[k])) return static_cast<i32>(f.id);
  }
  std::unordered_map<u32, size_t> seenB;
  for (const Field& f : fb) {
    if (f.id == skip1 || f.id == skip2) continue;
    const size_t k = seenB[f.id]++;
    auto it = ma.find(f.id);
    if (it == ma.end() || k >= it->second.size()) return static_cast<i32>(f.id);
  }
  return -1;
}

i32 QornLibClientTools::FirstDifference(const QornLibClient* a, const QornLibClient* b, u32 skip1, u32 skip2) {
  if (!a || !b) return -1;
  return FirstDifference(a->GetTxBuffer(), a->GetTxLength(), b->GetTxBuffer(), b->GetTxLength(), skip1, skip2);
}

void QornLibClientTools::EnsureCopy() {
  if (copied_) return;
  copy_.Clear();
  if (client_ && client_->GetTxLength() > 0) copy_.AppendRaw(client_->GetTxBuffer(), client_->GetTxLength());
  copied_ = true;
}

void QornLibClientTools::RebuildWith(const std::vector<std::string>& rows) {
  RebuildWith(std::vector<std::string_view>(rows.begin(), rows.end()));
}

std::vector<std::string_view> QornLibClientTools::RowViews() const {
  std::string head;
  std::vector<std::string_view> rows;
  Split(&head, &rows);
  return rows;
}

void QornLibClientTools::Split(std::string* head, std::vector<std::string_view>* rows) const {
  const QornLibClient* c = Current();
  const u8* record = c ? c->GetTxBuffer() : nullptr;
  const i32 length = c ? std::max(0, c->GetTxLength()) : 0;
  head->assign(record && length >= 4 ? std::string(reinterpret_cast<const char*>(record), 4) : std::string("ARAY"));
  head->append(4, '\0');
  if (!record || length < 8) return;
  const u8* cursor = record + 8;
  const u8* end = record + length;
  while (cursor && cursor < end) {
    // The field's whole extent (a prefix or named group included), so that copying it loses nothing.
    const u8* at = cursor;
    u32 id = 0;
    const u8* data = nullptr;
    i32 n = 0;
    u8 type = 0;
    QornLibClient::NextField(&cursor, end, &id, &data, &n, &type);
    if (!cursor) break;
    if (type == '+') {
      rows->emplace_back(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    } else {
      head->append(reinterpret_cast<const char*>(at), static_cast<size_t>(cursor - at));
    }
  }
}

void QornLibClientTools::Install(std::string* rebuilt) {
  const u32 length = static_cast<u32>(rebuilt->size());
  for (int i = 0; i < 4; ++i) (*rebuilt)[4 + static_cast<size_t>(i)] = static_cast<char>((length >> (8 * i)) & 0xFF);
  copy_.Clear();
  copy_.AppendRaw(Bytes(*rebuilt), Size(*rebuilt));
  copied_ = true;
}

void QornLibClientTools::RebuildWith(const std::vector<std::string_view>& rows) {
  // The record keeps its tag and every field that is not a row, as its own bytes; rows follow in their
  // new order. Written in one buffer and installed at once: the rows may point into the record read now.
  std::string rebuilt;
  std::vector<std::string_view> unused;
  Split(&rebuilt, &unused);
  size_t total = rebuilt.size();
  for (const std::string_view r : rows) total += 1 + r.size();
  rebuilt.reserve(total);
  for (const std::string_view r : rows) {
    if (r.size() < 8) continue;
    rebuilt.push_back('+');
    rebuilt.append(r);
  }
  Install(&rebuilt);
}

i32 QornLibClientTools::TakeRow(u32 fieldId, i32 value, QornLibClient* row) {
  EnsureCopy();
  std::vector<std::string> rows = Rows();
  for (size_t i = 0; i < rows.size(); ++i) {
    i32 v = 0;
    if (!LongOf(Bytes(rows[i]), Size(rows[i]), fieldId, &v) || v != value) continue;
    if (row) {
      row->Clear();
      row->AppendRaw(Bytes(rows[i]), Size(rows[i]));
    }
    rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(i));
    RebuildWith(rows);
    return 1;
  }
  return 0;
}

void QornLibClientTools::SortByField(u32 fieldId) {
  const std::vector<std::string_view> rows = RowViews();
  std::vector<std::pair<std::string, size_t>> keys;
  keys.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    keys.emplace_back(RowFieldText(reinterpret_cast<const u8*>(rows[i].data()), static_cast<i32>(rows[i].size()), fieldId), i);
  }
  // Empty keys sort first (they compare below every text); equal keys keep their order.
  std::stable_sort(keys.begin(), keys.end(), [](const auto& x, const auto& y) {
    return std::strcmp(x.first.c_str(), y.first.c_str()) < 0;
  });
  std::vector<std::string_view> sorted;
  sorted.reserve(rows.size());
  for (const auto& k : keys) sorted.push_back(rows[k.second]);
  RebuildWith(sorted);
}

}  // namespace lw::data
