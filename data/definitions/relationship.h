// QornLibRelationship: one "DMER" record of a table definition.
//   2  32 bytes, taken only from a field of exactly 32 bytes
//   3  text
//   4  number
//   5  text
#pragma once

#include "platform/types.h"
#include "records/client/definition_text.h"

namespace lw::data {

class QornLibRelationship {
 public:
  static constexpr i32 kField2Size = 32;

  QornLibRelationship() = default;
  virtual ~QornLibRelationship();

  // One DMER field; others are ignored.
  void SetField(i32 field, const u8* data, i32 length, u8 type);
  // Every field of the record [record, record + length) through SetField.
  void ReadDMER(const u8* record, i32 length);

  const u8* GetField2() const { return field2_; }
  const char* GetText3() const { return records::TextOrNull(text3_); }
  i32 GetNumber4() const { return number4_; }
  const char* GetText5() const { return records::TextOrNull(text5_); }

  QornLibRelationship* next = nullptr;  // the definition's list; not owned

 private:
  u8 field2_[kField2Size] = {};
  records::OptionalText text3_;
  i32 number4_ = 0;
  records::OptionalText text5_;
};

}  // namespace lw::data
