// QornLibClientDecoder: a cursor over the fields of one encoded record, one field per Next, with typed
// getters for the current field, the current field's name (from its '*' group), and lookups by number
// and by template name that search from the first field without moving the cursor.
//
// The decoder never copies or changes the record: the bytes must stay alive and unchanged while the
// decoder, or any data pointer it gave out, is in use. The walk runs from the record start + 8 (behind
// tag and length word) to the end given at construction; the record's own length word is never read.
// Every field is read through QornLibClient::NextField, which is bounded by that end, so a damaged
// record ends the walk early and is never read past its end.
//
// One thread at a time. Built on the stack; allocates nothing unless a value or name outgrows its
// inline buffer, or the last-occurrence mode is used (one table of the record's fields).
#pragma once

#include <vector>

#include "foundation/values/field_value.h"
#include "foundation/values/rstring.h"
#include "platform/types.h"
#include "records/client/qorn_lib_client.h"
#include "records/codec/foundation_names.h"

namespace lw::records {

class QornLibClientRecord;

class QornLibClientDecoder {
 public:
  QornLibClientDecoder(const u8* data, i32 length);
  // Over the client's transmit record up to its write position (empty when nothing was written or the
  // client is null).
  explicit QornLibClientDecoder(QornLibClient* client);
  explicit QornLibClientDecoder(const QornLibClientRecord* record);
  virtual ~QornLibClientDecoder();
  QornLibClientDecoder(const QornLibClientDecoder&) = delete;
  QornLibClientDecoder& operator=(const QornLibClientDecoder&) = delete;

  // When set before the first Next, only the last occurrence of each field number is delivered, in the
  // order of those last occurrences. Filler bytes are never delivered and never count as a field.
  i32 lastOccurrenceOnly = 0;

  // Back to the first field; the current field is emptied.
  void Reset();
  // Steps to the next field: 1 after a step, 0 at the end. A byte that is no field type gives one step
  // with number 0 and that byte as the type, then 0.
  u32 Next();

  // ---- The current field (valid after a Next that returned 1) ----
  u32 GetId() const { return id_; }
  u8 GetType() const { return type_; }  // the narrow letter NextField reports ('t' reads as 's')
  const u8* GetData() const { return data_; }
  i32 GetLength() const { return length_; }
  ByteRange GetSpan() const { return span_; }
  // Decoded on first use after each step: walks that read fields through the typed getters never pay
  // for the value.
  const FieldValue& GetValue() const {
    if (!valueReady_) DecodeValue();
    return value_;
  }
  // The current field's '*' group items (empty record when the field stands alone).
  const QornLibClient& GetMeta() const { return meta_; }

  i32 GetLong() const { return QornLibClient::FieldToLong(data_, length_, type_); }
  i64 GetInt64() const { return QornLibClient::FieldToInt64(data_, length_, type_); }
  f64 GetDouble() const { return QornLibClient::FieldToDouble(data_, length_, type_, 0.0); }
  // Text fields as they are, 'E' as its decimal number, any other type through the value's text form.
  RString GetText() const;
  // A text field parsed as a date, or a date field ('y', '.'): 1 and *out set; 0 and *out untouched when
  // the field holds no date.
  i32 GetDateTime(SystemTime* out) const;
  // The name from the field's group; empty for a field without one (or whose name was written in the
  // long item form).
  RString GetName() const;

  // ---- Lookups from the first field (the cursor stays where it is) ----
  // occurrence 0 (or negative) = the first field with the number, 1 the second, ...
  RString FindText(u32 id, i32 occurrence) const;
  i32 FindLong(u32 id, i32 occurrence, i32 fallback) const;
  // 1 and value set from the first field with the number; 0 when there is none.
  u32 FindValue(u32 id, FieldValue* value, i32 ignored) const;
  // Embedded "TMPF" records: field 100 the name (compared without regard to case), field 101 the value.
  u32 FindTemplate(const char* name, FieldValue* value) const;
  i32 GetTemplateLong(const char* name, i32 fallback) const;
  RString GetTemplateText(const char* name, const char* fallback, i32 convert) const;
  // The first field with the number (when id > 0), else the template of that name, else fallback.
  RString GetFieldOrTemplateText(i32 id, const char* name, const char* fallback, i32 convert) const;

  // The bytes of an embedded record (a '+' field's data): true when it is a "TMPF" template named name
  // (without regard to case), with its field 101 (null when absent).
  static bool ReadTemplate(const u8* data, i32 length, const char* name, const u8** valueData, i32* valueLength,
                           u8* valueType);

 private:
  const u8* FirstField() const { return (start_ && end_ - start_ >= 8) ? start_ + 8 : nullptr; }
  void ClearCurrent();
  // value_ from the current field's bytes, read again from fieldAt_ the way Next read them.
  void DecodeValue() const;
  void BuildLastTable();
  // The value's text as the template and field lookups give it.
  static RString ValueText(FieldValue* value, i32 convert);

  const u8* start_ = nullptr;
  const u8* end_ = nullptr;
  u8* ownedBuffer_ = nullptr;  // released to the run-time heap when set; nothing sets it yet
  u32 id_ = 0;
  const u8* data_ = nullptr;
  i32 length_ = 0;
  u8 type_ = 0;
  ByteRange span_;
  const u8* fieldAt_ = nullptr;  // where the current field starts (null: no field)
  mutable FieldValue value_;
  mutable bool valueReady_ = true;
  bool metaFilled_ = false;  // meta_ may hold the items of a group read by the last step
  QornLibClient meta_;
  const u8* cursor_ = nullptr;
  // Last-occurrence mode: for each field number, the offset of its last field (number << 32 | offset),
  // built in one pass at the first Next, so the mode costs one extra pass, not one per field.
  std::vector<u64> lastTable_;
  bool lastBuilt_ = false;
};

}  // namespace lw::records
