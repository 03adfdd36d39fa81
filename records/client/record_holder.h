// QornLibClientRecord: one encoded record held by value outside a client (records of up to 64 bytes
// inline, longer ones in a heap copy), read by field number or name and extended by the named writers.
// One thread at a time.
#pragma once

#include "foundation/collections/rptr_array.h"
#include "foundation/values/rstring.h"
#include "platform/types.h"
#include "records/codec/foundation_names.h"

namespace lw::foundation {
class FieldValue;
class RDateTime;
}  // namespace lw::foundation

namespace lw::records {

class QornLibClient;

class QornLibClientRecord {
 public:
  static constexpr i32 kInlineSize = 64;
  static constexpr i32 kRangeTextMax = 299;  // bytes of a range text GetRangeText copies

  QornLibClientRecord() = default;
  ~QornLibClientRecord();
  QornLibClientRecord(const QornLibClientRecord&) = delete;
  QornLibClientRecord& operator=(const QornLibClientRecord&) = delete;
  // The deleting form for records made with new.
  void Delete() { delete this; }

  // The owner's word; the record's operations only copy it.
  u32 GetIdentifier() const { return identifier_; }
  void SetIdentifier(u32 identifier) { identifier_ = identifier; }
  const u8* GetData() const { return data_; }
  i32 GetLength() const { return length_; }

  // Replaces the bytes (data may point into this record). A heap copy that cannot be had leaves the
  // record empty.
  void SetData(const u8* data, i32 length);
  // The client's transmit record, from its start to the write position.
  void SetFromClient(QornLibClient* client);
  // The other's bytes and identifier.
  void CopyFrom(const QornLibClientRecord* other);

  // Lookups of the first field with the number: 0, null, empty text or the fallback when the record is
  // empty or has no such field.
  u32 GetValue(u32 id, FieldValue* value) const;
  i32 GetLong(u32 id, i32 fallback) const;
  f64 GetDouble(u32 id, f64 fallback) const;
  // 1 when the field exists and holds a date (out zeroed, then set); 0 otherwise, out untouched.
  u32 GetDateTime(u32 id, RDateTime* out) const;
  // The first text field with the number.
  const u8* GetTextPointer(u32 id, i32* length) const;
  // Rule-record texts: the occurrence-th field 152 (or the next text field 152 after it), at most 299
  // bytes and a NUL into buffer (300 bytes or more); and the first text field 153.
  u32 GetRangeText(i32 ignored, i32 occurrence, char* buffer, i32 ignored2) const;
  RString GetCharacterSet(i32 ignored, i32 ignored2) const;
  // The first field that carries the name (without regard to case) or the first "TMPF" template of
  // that name, whichever comes first: 1 for a field, 2 for a template, 0 when none. A null name matches
  // the first numbered field without a name. GetValueByIdOrName also matches a field numbered id (> 0).
  u32 GetNamedValue(const char* name, FieldValue* value) const;
  u32 GetValueByIdOrName(i32 id, const char* name, FieldValue* value) const;

  // Append a named field (a new "DATS" record when the holder is empty).
  void AddNamedCString(u32 id, const char* name, const char* text);
  void AddNamedLong(u32 id, const char* name, i32 value);

 private:
  void Release();
  // The first field with the number (a text field when textOnly), from its type byte at *at.
  bool FindFirst(u32 id, bool textOnly, const u8** at, const u8** data, i32* length, u8* type) const;
  template <typename Writer>
  void Extend(Writer write);

  u32 identifier_ = 0;
  u8* data_ = nullptr;  // inline_, a heap copy, or null when empty
  i32 length_ = 0;
  u8 inline_[kInlineSize] = {};
};

// Arrays of records: RemoveAll and an owning array delete their records.
using QornLibClientRecordArray = RPtrArray<QornLibClientRecord*>;

// The record at index, or null for an index outside the array (GetAt itself does not check).
inline QornLibClientRecord* RecordAt(const QornLibClientRecordArray& array, i32 index) {
  return index >= 0 && index < array.GetSize() ? array.GetAt(index) : nullptr;
}

}  // namespace lw::records
