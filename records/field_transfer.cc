// Fields moved between records with their names, names looked up, and '$'-prefixed fields.
#include <cstring>
#include <initializer_list>

#include "foundation/rstring.h"
#include "records/qorn_lib_client.h"
#include "records/record_dictionary.h"
#include "records/record_holder.h"
#include "records/record_walk.h"

namespace {

constexpr i32 kTemplateNameMax = 87;
// Names in the record are cut to this length before comparing, so a 250-character name matches an
// argument equal to its first 199 characters, and a longer argument finds nothing.
constexpr i32 kFieldNameMax = 199;

// An embedded template the caller may ask to leave out: field 100 names one of the value templates.
bool IsValueTemplate(const u8* rec, i32 len) {
  RString name = recdict::FieldText(rec, len, 100);
  i32 n = name.GetLength() < kTemplateNameMax ? name.GetLength() : kTemplateNameMax;
  for (const char* t : {"rve", "rvel", "rvv", "rid", "ridutc"}) {
    if (recdict::SameNoCase(name.GetText(), n, t, static_cast<i32>(std::strlen(t)))) return true;
  }
  return false;
}

}  // namespace

void QornLibClient::AppendRecordFields(const u8* record, i32 length, u8 flags) {
  if (GetTxLength() == 0) StartRecord("DATS");
  recwalk::Range r = recdict::RecordFields(record, length);
  // Scratch record that NextField fills with what accompanies a field, such as its name. It is
  // cleared before each step so that nothing carries over to the next field.
  QornLibClient meta;
  for (const u8* p = r.begin; p && p < r.end;) {
    const u8* at = p;
    u32 id = 0;
    const u8* data = nullptr;
    i32 len = 0;
    u8 type = 0;
    FieldSpan span;
    meta.Clear();
    NextField(&p, r.end, &id, &data, &len, &type, nullptr, &meta, &span);
    // A null or unmoved cursor ends the walk, which could otherwise loop for ever. Fields appended
    // so far stay.
    if (!p || p == at) break;
    if (type == '+' && id == recfmt::kIdEmbedded) {
      // Bit 4 of flags leaves the value templates out; the cursor is already past the record, so
      // continue goes on with the next field.
      if ((flags & 4u) && IsValueTemplate(data, len)) continue;
      EmbedRecordBytes(data, len);
    } else if (id >= 1 && static_cast<i32>(id) > 0) {
      // Number 0 and numbers with the top bit set, such as 0x80000000, which is negative as an
      // i32, are not copied.
      AddDecodedFieldFrom(id, type, data, len, span, &meta, 1);
    }
  }
}

void QornLibClient::AppendFieldsWithNumber(const u8* record, i32 length, i32 keepGroups, i32 id) {
  if (GetTxLength() == 0) StartRecord("DATS");
  // The record is started before this check, so an empty client gets its DATS record even when the
  // number is rejected.
  if (id < 1) return;
  recwalk::Range r = recdict::RecordFields(record, length);
  QornLibClient meta;
  for (const u8* p = r.begin; p && p < r.end;) {
    const u8* at = p;
    u32 fid = 0;
    const u8* data = nullptr;
    i32 len = 0;
    u8 type = 0;
    FieldSpan span;
    meta.Clear();
    NextField(&p, r.end, &fid, &data, &len, &type, nullptr, &meta, &span);
    if (!p || p == at) break;
    // Appends every occurrence, not just the first, and embedded records take this path too,
    // without the template filter.
    if (fid == static_cast<u32>(id)) AddDecodedFieldFrom(fid, type, data, len, span, &meta, keepGroups);
  }
}

u32 QornLibClient::FindFieldNumberByName(const char* name) {
  if (!name || GetTxLength() < 8) return 0;
  const i32 n = static_cast<i32>(std::strlen(name));
  QornLibClient meta;
  for (const u8* p = txStart_ + 8; p && p < writePos_;) {
    const u8* at = p;
    u32 id = 0;
    const u8* data = nullptr;
    i32 len = 0;
    u8 type = 0;
    meta.Clear();
    NextField(&p, writePos_, &id, &data, &len, &type, nullptr, &meta);
    if (!p || p == at) break;
    // Nothing beyond the 8-byte header means the field came without a name.
    if (meta.GetTxLength() <= 8) continue;
    RString fieldName = recdict::FieldText(meta.GetTxBuffer(), meta.GetTxLength(), 2);
    i32 fn = fieldName.GetLength() < kFieldNameMax ? fieldName.GetLength() : kFieldNameMax;
    // The first match in record order wins; 0 stands for no match.
    if (recdict::SameNoCase(fieldName.GetText(), fn, name, n)) return id;
  }
  return 0;
}

void QornLibClient::AddPrefixedLong(u32 id, i32 value) {
  // Room for the prefix and the widest 'E' field at once, so the prefix never stands alone.
  if (!Reserve(1 + 5 + 4)) return;
  *writePos_++ = '$';
  // The bit pattern is kept: -1 is passed on as 0xFFFFFFFF.
  AddLong(id, static_cast<u32>(value));
}

void QornLibClient::AddPrefixedCString(u32 id, const char* text) {
  const i32 n = text ? static_cast<i32>(std::strlen(text)) : 0;
  // Added up in 64 bits, since a length near the i32 maximum would overflow; a 3-character text
  // asks for 13 bytes. A null text counts as length 0.
  if (!Reserve(static_cast<i64>(1) + 9 + n)) return;
  *writePos_++ = '$';
  AddString(id, reinterpret_cast<const u8*>(text), n);
}

// A null record becomes null with length 0, which yields no fields, but the DATS record is still
// started in an empty client.
void QornLibClient::AppendRecordFields(const QornLibClientRecord* record, u8 flags) {
  AppendRecordFields(record ? record->GetData() : nullptr, record ? record->GetLength() : 0, flags);
}

void QornLibClient::AppendFieldsWithNumber(const QornLibClientRecord* record, i32 keepGroups, i32 id) {
  AppendFieldsWithNumber(record ? record->GetData() : nullptr, record ? record->GetLength() : 0, keepGroups, id);
}
