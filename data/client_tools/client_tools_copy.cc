// Finding rows by text, comparing one field, and copying records and rows.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "data/client_tools/qorn_lib_client_tools.h"
#include "data/predicates/http_predicate.h"

namespace lw::data {

using records::QornLibClient;

namespace {

constexpr size_t kRowTextMax = 7999;

// The first field of the number: its whole extent and its data; false when absent.
bool FirstField(const u8* record, i32 length, u32 fieldId, const u8** start, const u8** stop, const u8** data,
                i32* n, u8* type) {
  if (!record || length < 8) return false;
  const u8* cursor = record + 8;
  const u8* end = record + length;
  while (cursor && cursor < end) {
    const u8* at = cursor;
    u32 id = 0;
    QornLibClient::NextField(&cursor, end, &id, data, n, type);
    if (!cursor) return false;
    if (id == fieldId && *type != '+') {
      *start = at;
      *stop = cursor;
      return true;
    }
  }
  return false;
}

}  // namespace

i32 QornLibClientTools::FindRowByText(u32 fieldId, const char* text, i32 code, QornLibClient* row) {
  if (!text) return -1;
  QornZunHttpPredicate test;
  test.SetValue(text);
  test.SetOperatorCode(code == QornZunHttpPredicate::kLikeIgnoreCase ? QornZunHttpPredicate::kLikeIgnoreCase
                                                                     : QornZunHttpPredicate::kEqual);
  const std::vector<std::string> rows = Rows();
  for (size_t i = 0; i < rows.size(); ++i) {
    const u8* start = nullptr;
    const u8* stop = nullptr;
    const u8* data = nullptr;
    i32 n = 0;
    u8 type = 0;
    if (!FirstField(reinterpret_cast<const u8*>(rows[i].data()), static_cast<i32>(rows[i].size()), fieldId, &start,
                    &stop, &data, &n, &type)) {
      continue;
    }
    std::string value;
    if (type == 's') {
      value.assign(reinterpret_cast<const char*>(data), std::min(static_cast<size_t>(n), kRowTextMax));
      const size_t nul = value.find('\0');
      if (nul != std::string::npos) value.resize(nul);
    } else {
      foundation::FieldValue v;
      v.DecodeWire(static_cast<char>(type), data, n);
      char buffer[128];
      v.ToText(buffer, sizeof buffer);
      value = buffer;
    }
    if (!test.MatchText(value.c_str())) continue;
    if (row) {
      row->Clear();
      row->AppendRaw(reinterpret_cast<const u8*>(rows[i].data()), static_cast<i32>(rows[i].size()));
    }
    return static_cast<i32>(i);
  }
  return -1;
}

i32 QornLibClientTools::SameField(const QornLibClient* a, const QornLibClient* b, u32 fieldId) {
  if (!a || !b) return 0;
  const u8 *sa = nullptr, *ea = nullptr, *sb = nullptr, *eb = nullptr, *d = nullptr;
  i32 n = 0;
  u8 t = 0;
  const bool inA = FirstField(a->GetTxBuffer(), a->GetTxLength(), fieldId, &sa, &ea, &d, &n, &t);
  const bool inB = FirstField(b->GetTxBuffer(), b->GetTxLength(), fieldId, &sb, &eb, &d, &n, &t);
  if (!inA || !inB) return inA == inB ? 1 : 0;
  return (ea - sa == eb - sb && std::memcmp(sa, sb, static_cast<size_t>(ea - sa)) == 0) ? 1 : 0;
}

void QornLibClientTools::CopyRecordWithout(const QornLibClient* source, QornLibClient* target, u32 fieldId) {
  if (!source || !target || source == target || source->GetTxLength() < 8) return;
  const u8* record = source->GetTxBuffer();
  const u8* cursor = record + 8;
  const u8* end = record + source->GetTxLength();
  std::string out(reinterpret_cast<const char*>(record), 8);
  while (cursor && cursor < end) {
    const u8* at = cursor;
    u32 id = 0;
    const u8* data = nullptr;
    i32 n = 0;
    u8 type = 0;
    QornLibClient::NextField(&cursor, end, &id, &data, &n, &type);
    if (!cursor) break;
    if (id == fieldId && type != '+') continue;
    out.append(reinterpret_cast<const char*>(at), static_cast<size_t>(cursor - at));
  }
  const u32 length = static_cast<u32>(out.size());
  for (int i = 0; i < 4; ++i) out[4 + static_cast<size_t>(i)] = static_cast<char>((length >> (8 * i)) & 0xFF);
  target->Clear();
  target->AppendRaw(reinterpret_cast<const u8*>(out.data()), static_cast<i32>(out.size()));
}

namespace {

// The fields of the number among the record's own fields, appended to target under newId, each re-encoded
// from its own bytes so that every type survives; rows and fillers carry no number. How many.
i32 CopyFieldsOf(const u8* record, i32 length, u32 fieldId, QornLibClient* target, u32 newId) {
  if (!record || length < 8) return 0;
  const u8* cursor = record + 8;
  const u8* end = record + length;
  i32 copied = 0;
  while (cursor && cursor < end) {
    const u8* at = cursor;
    u32 id = 0;
    const u8* data = nullptr;
    i32 n = 0;
    u8 type = 0;
    QornLibClient::NextField(&cursor, end, &id, &data, &n, &type);
    if (!cursor || cursor == at) break;
    if (id != fieldId || type == '+' || type == '-' || *at == '-') continue;
    target->CopyField(newId, at, cursor);
    ++copied;
  }
  return copied;
}

// The record the tools read, as bytes that stay put while target is written: a snapshot when the target
// is that very client (writing could move its buffer under the walk).
const u8* StableRecord(const QornLibClient* current, const QornLibClient* target, std::string* snapshot,
                       i32* length) {
  *length = current->GetTxLength();
  const u8* record = current->GetTxBuffer();
  if (current != target || !record || *length <= 0) return record;
  snapshot->assign(reinterpret_cast<const char*>(record), static_cast<size_t>(*length));
  return reinterpret_cast<const u8*>(snapshot->data());
}

}  // namespace

i32 QornLibClientTools::CopyField(u32 fieldId, QornLibClient* target, u32 newId) {
  const QornLibClient* c = Current();
  if (!c || !target) return 0;
  std::string snapshot;
  i32 length = 0;
  const u8* record = StableRecord(c, target, &snapshot, &length);
  return CopyFieldsOf(record, length, fieldId, target, newId);
}

i32 QornLibClientTools::CopyNamedField(const char* name, QornLibClient* target, u32 newId) {
  const QornLibClient* c = Current();
  if (!name || !target || !c || c->GetTxLength() < 8) return 0;
  const size_t wanted = std::strlen(name);
  if (wanted > kMaxFieldName) return 0;
  std::string snapshot;
  i32 length = 0;
  const u8* record = StableRecord(c, target, &snapshot, &length);
  const u8* cursor = record + 8;
  const u8* end = record + length;
  QornLibClient meta;
  while (cursor && cursor < end) {
    const u8* at = cursor;
    u32 id = 0;
    const u8* data = nullptr;
    i32 n = 0;
    u8 type = 0;
    meta.Clear();
    QornLibClient::NextFieldWithMeta(&cursor, end, &id, &data, &n, &type, nullptr, &meta, nullptr);
    if (!cursor || cursor == at) break;
    if (meta.GetTxLength() <= 8) continue;  // not a named group
    i32 nameLength = 0;
    const u8* groupName = meta.FindTxField(2, &nameLength);
    // The whole name: a group whose name only begins with the one asked for is another field.
    if (!groupName || nameLength != static_cast<i32>(wanted) || std::memcmp(groupName, name, wanted) != 0) continue;
    return CopyFieldsOf(record, length, id, target, newId);
  }
  return 0;
}

i32 QornLibClientTools::AppendRows(const QornLibClient* other) {
  if (!other) return 0;
  QornLibClientTools theirs(const_cast<QornLibClient*>(other));
  std::vector<std::string> rows = Rows();
  const std::vector<std::string> more = theirs.Rows();
  rows.insert(rows.end(), more.begin(), more.end());
  RebuildWith(rows);
  return static_cast<i32>(more.size());
}

}  // namespace lw::data
