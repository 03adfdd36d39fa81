// QornLibRecordList: a named list of rule records against which a value is checked. Each rule record
// may hold: 140 fatal flag, 150 minimum byte length, 151 maximum byte length (-1 none), 153 the allowed
// characters, 152 (repeated) "low,high" ranges of which the value must lie in one.
// One thread at a time.
#pragma once

#include "foundation/collections/rlong_array.h"
#include "foundation/collections/rptr_array.h"
#include "platform/types.h"
#include "records/client/record_holder.h"
#include "records/codec/foundation_names.h"

namespace lw::foundation {
class FieldValue;
}  // namespace lw::foundation

namespace lw::records {

class QornLibRecordList {
 public:
  static constexpr i32 kInlineNameSize = 32;
  static constexpr i32 kMaxRanges = 3000;  // range texts looked at per rule record

  // CheckValue results.
  static constexpr u32 kPass = 1;
  static constexpr u32 kFatal = 8;
  static constexpr u32 kFailed = 12;

  QornLibRecordList() = default;
  ~QornLibRecordList();
  QornLibRecordList(const QornLibRecordList&) = delete;
  QornLibRecordList& operator=(const QornLibRecordList&) = delete;

  // 0 for a null or empty text (the old name stays) and when a long name cannot be copied (the list then
  // has no name); else 1.
  u32 SetName(const char* text);
  bool HasName() const { return name_ != nullptr; }
  const char* GetName() const { return name_; }

  // Refuses (0) a null record or one without a field (below 9 bytes). With copy set the list keeps and
  // later deletes its own copy; else it stores the caller's record, which must outlive the list.
  u32 AddRecord(QornLibClientRecord* record, i32 copy);
  i32 GetCount() const { return records_.GetSize(); }
  QornLibClientRecord* GetAt(i32 index) const { return RecordAt(records_, index); }

  // 1 when the value passes every rule record; 8 when a fatal record fails; 12 when another fails.
  u32 CheckValue(const FieldValue* value, i32 ignored) const;
  u32 CheckText(const char* text, i32 ignored) const;

 private:
  void ReleaseName();

  char inlineName_[kInlineNameSize] = {};
  char* name_ = nullptr;  // inlineName_, a heap copy, or null
  RLongArray owned_;      // 1 where the list made the record and deletes it
  QornLibClientRecordArray records_;  // does not own its elements
};

}  // namespace lw::records
