// Fields moved between records with their names, names looked up, and '$'-prefixed fields.
#include <cstring>
#include <initializer_list>

#include "foundation/values/rstring.h"
#include "records/client/qorn_lib_client.h"
#include "records/client/record_dictionary.h"
#include "records/client/record_holder.h"
#include "records/codec/record_walk.h"

namespace lw::records {

namespace {

constexpr i32 kTemplateNameMax = 87;
constexpr i32 kFieldNameMax = 199;

// An embedded template the caller may ask to leave out: field 100 names one of the value templates.
bool IsValueTemplate(const u8* rec, i32 len) {
  RString name = dict::FieldText(rec, len, 100);
  i32 n = name.GetLength() < kTemplateNameMax ? name.GetLength() : kTemplateNameMax;
  for (const char* t : {"rve", "rvel", "rvv", "rid", "ridutc"}) {
    if (dict::SameNoCase(name.GetText(), n, t, static_cast<i32>(std::strlen(t)))) return true;
  }
  return false;
}

// Calls f(field, span, meta) for each field in r, with the field's own bytes and the metadata (its name
// and the like) NextField reads of it, until f returns true.
// Not FieldIterator: the fields are copied with their whole META record, which only NextField's sink builds.
template <class F>
void WalkFieldsWithMeta(ByteRange r, F&& f) {
  QornLibClient meta;
  for (const u8* p = r.data(); p && p < RangeEnd(r);) {
    wire::Field field;
    field.at = p;
    ByteRange span;
    meta.Clear();
    QornLibClient::NextField(&p, RangeEnd(r), &field.id, &field.data, &field.length, &field.type, nullptr, &meta, &span);
    if (!p || p == field.at) return;
    if (f(static_cast<const wire::Field&>(field), span, &meta)) return;
  }
}

}  // namespace

void ClientWriter::AppendRecordFields(const u8* record, i32 length, u8 flags) {
  if (GetTxLength() == 0) StartRecord("DATS");
  ByteRange r = dict::RecordFields(record, length);
  WalkFieldsWithMeta(r, [&](const wire::Field& f, ByteRange span, QornLibClient* meta) {
    if (f.type == '+' && f.id == wire::kIdEmbedded) {
      if (!(flags & 4u) || !IsValueTemplate(f.data, f.length)) EmbedRecordBytes(f.data, f.length);
    } else if (f.id >= 1 && static_cast<i32>(f.id) > 0) {
      AddDecodedFieldFrom(f.id, f.type, f.data, f.length, span, meta, 1);
    }
    return false;
  });
}

void ClientWriter::AppendFieldsWithNumber(const u8* record, i32 length, i32 keepGroups, i32 id) {
  if (GetTxLength() == 0) StartRecord("DATS");
  if (id < 1) return;
  ByteRange r = dict::RecordFields(record, length);
  WalkFieldsWithMeta(r, [&](const wire::Field& f, ByteRange span, QornLibClient* meta) {
    if (f.id == static_cast<u32>(id)) AddDecodedFieldFrom(f.id, f.type, f.data, f.length, span, meta, keepGroups);
    return false;
  });
}

u32 ClientWriter::FindFieldNumberByName(const char* name) {
  if (!name || GetTxLength() < 8) return 0;
  const i32 n = static_cast<i32>(std::strlen(name));
  u32 found = 0;
  WalkFieldsWithMeta(FieldsAfterHeader(txStart_, writePos_), [&](const wire::Field& f, ByteRange, QornLibClient* meta) {
    if (meta->GetTxLength() <= 8) return false;
    RString fieldName = dict::FieldText(meta->GetTxBuffer(), meta->GetTxLength(), 2);
    i32 fn = fieldName.GetLength() < kFieldNameMax ? fieldName.GetLength() : kFieldNameMax;
    if (!dict::SameNoCase(fieldName.GetText(), fn, name, n)) return false;
    found = f.id;
    return true;
  });
  return found;
}

void ClientWriter::AddPrefixedLong(u32 id, i32 value) {
  // Room for the prefix and the widest 'E' field at once, so the prefix never stands alone.
  if (!Reserve(1 + 5 + 4)) return;
  *writePos_++ = '$';
  AddLong(id, static_cast<u32>(value));
}

void ClientWriter::AddPrefixedCString(u32 id, const char* text) {
  const i32 n = text ? static_cast<i32>(std::strlen(text)) : 0;
  if (!Reserve(static_cast<i64>(1) + 9 + n)) return;
  *writePos_++ = '$';
  AddString(id, reinterpret_cast<const u8*>(text), n);
}

void ClientWriter::AppendRecordFields(const QornLibClientRecord* record, u8 flags) {
  AppendRecordFields(record ? record->GetData() : nullptr, record ? record->GetLength() : 0, flags);
}

void ClientWriter::AppendFieldsWithNumber(const QornLibClientRecord* record, i32 keepGroups, i32 id) {
  AppendFieldsWithNumber(record ? record->GetData() : nullptr, record ? record->GetLength() : 0, keepGroups, id);
}

}  // namespace lw::records
