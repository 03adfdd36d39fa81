// Copying records, fields and rows.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "data/client_tools/qorn_lib_client_tools.h"
#include "data/client_tools/row_text.h"
#include "records/codec/field_iterator.h"

namespace lw::data {

using records::QornLibClient;

void QornLibClientTools::CopyRecordWithout(QornLibClient* target, u32 fieldId) {
  const QornLibClient* source = current_;
  if (!source || !target || source == target || source->GetTxLength() < 8) return;
  const u8* record = source->GetTxBuffer();
  std::string out(reinterpret_cast<const char*>(record), 8);
  records::FieldIterator it(records::FieldsAfterHeader(record, record + source->GetTxLength()));
  records::FieldView f;
  while (it.Next(&f)) {
    if (f.id == fieldId && f.type != '+') continue;
    out.append(reinterpret_cast<const char*>(f.at), static_cast<size_t>(f.next - f.at));
  }
  const u32 length = static_cast<u32>(out.size());
  for (int i = 0; i < 4; ++i) out[4 + static_cast<size_t>(i)] = static_cast<char>((length >> (8 * i)) & 0xFF);
  target->AttachTxBuffer(reinterpret_cast<u8*>(out.data()), static_cast<i32>(out.size()), 1);
}

namespace {

// The fields of the number among the record's own fields, appended to target under newId, each re-encoded
// from its own bytes so that every type survives; rows and fillers carry no number. How many.
i32 CopyFieldsOf(const u8* record, i32 length, u32 fieldId, QornLibClient* target, u32 newId) {
  if (!record || length < 8) return 0;
  i32 copied = 0;
  records::FieldIterator it(records::FieldsAfterHeader(record, record + length));
  records::FieldView f;
  while (it.Next(&f)) {
    if (f.id != fieldId || f.type == '+' || f.type == '-' || *f.at == '-') continue;
    target->CopyField(newId, f.at, f.next);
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
  const QornLibClient* c = current_;
  if (!c || !target) return 0;
  std::string snapshot;
  i32 length = 0;
  const u8* record = StableRecord(c, target, &snapshot, &length);
  return CopyFieldsOf(record, length, fieldId, target, newId);
}

i32 QornLibClientTools::CopyNamedField(const char* name, QornLibClient* target, u32 newId) {
  const QornLibClient* c = current_;
  if (!name || !target || !c || c->GetTxLength() < 8) return 0;
  const size_t wanted = std::strlen(name);
  if (wanted > kMaxFieldName) return 0;
  std::string snapshot;
  i32 length = 0;
  const u8* record = StableRecord(c, target, &snapshot, &length);
  records::FieldIterator it(records::FieldsAfterHeader(record, record + length), records::kGroupNames);
  records::FieldView f;
  while (it.Next(&f)) {
    const records::ByteRange groupNameRange = it.GroupName(f);
    if (!groupNameRange.data()) continue;  // not a named group
    const u32 id = f.id;
    const u8* groupName = groupNameRange.data();
    const i32 nameLength = static_cast<i32>(groupNameRange.size());
    // The whole name: a group whose name only begins with the one asked for is another field.
    if (!groupName || nameLength != static_cast<i32>(wanted) || std::memcmp(groupName, name, wanted) != 0) continue;
    return CopyFieldsOf(record, length, id, target, newId);
  }
  return 0;
}

i32 QornLibClientTools::AppendRows(QornLibClient* target) {
  if (!current_ || !target) return 0;
  // Rows of a record appended to itself: the bytes are read from a snapshot, as the target grows.
  std::string snapshot;
  i32 length = 0;
  const u8* record = StableRecord(current_, target, &snapshot, &length);
  i32 appended = 0;
  internal::ForEachRow(record, length, [&](const u8*, const u8* data, i32 n) {
    if (n > 0) {
      target->EmbedRecordBytes(data, n);
      ++appended;
    }
    return true;
  });
  return appended;
}

}  // namespace lw::data
