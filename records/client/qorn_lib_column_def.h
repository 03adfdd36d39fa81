// QornLibColumnDef: one column of a table definition. The record side needs only what the "ARAY"
// reply parser and the column lookups use: a default state, the column's index in the client's chain,
// the next link and the name. The data definitions add their own members behind these.
#pragma once

#include "platform/types.h"
#include "records/codec/foundation_names.h"

namespace lw::records {

class QornLibColumnDef {
 public:
  static constexpr i32 kNameSize = 132;

  QornLibColumnDef() = default;
  // Virtual so that the owning client deletes columns of any derived kind through the base pointer.
  virtual ~QornLibColumnDef();
  QornLibColumnDef(const QornLibColumnDef&) = delete;
  QornLibColumnDef& operator=(const QornLibColumnDef&) = delete;

  // Copies at most kNameSize - 1 bytes of text (length < 0: up to its NUL) and terminates it.
  void SetName(const char* text, i32 length);
  const char* GetName() const { return name_; }
  i32 GetFieldId() const { return fieldId_; }
  void SetFieldId(i32 id) { fieldId_ = id; }
  i32 GetColumnIndex() const { return columnIndex_; }
  void SetColumnIndex(i32 index) { columnIndex_ = index; }
  QornLibColumnDef* GetNext() const { return next_; }
  void SetNext(QornLibColumnDef* next) { next_ = next; }

 private:
  i32 fieldId_ = -1;
  i32 columnIndex_ = 0;
  QornLibColumnDef* next_ = nullptr;  // not owned: the client owns every column of its chain
  char name_[kNameSize] = {};
};

}  // namespace lw::records
