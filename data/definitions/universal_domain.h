// Universal domains: a fixed list of 33 kinds of value (city names, barcodes, telephone numbers ...) that
// a column declares through its universal-domain number, and a value tagged with its domain.
#pragma once

#include <memory>

#include "foundation/values/field_value.h"
#include "platform/types.h"
#include "records/client/definition_text.h"

namespace lw::data {

class QornLibUniversalDomain {
 public:
  static constexpr i32 kFormatSize = 27;

  QornLibUniversalDomain() = default;
  virtual ~QornLibUniversalDomain();

  // The fixed name of the number; an empty text for any other number.
  static const char* NameOf(i32 number);
  // The name, or "UDomain:<number>" for a number without one, into buffer (kFormatSize bytes).
  static void FormatName(i32 number, char buffer[kFormatSize]);
  // 0 for 6, 10, 11 and 29, else 1.
  static i32 IsSearchable(i32 number);

  // 1 when this domain's number is not 0 and equals the other's; otherwise, when both have names, 1
  // when the names are equal ignoring case; else 0 (also for null).
  i32 Equals(const QornLibUniversalDomain* other) const;
  void SetName(const char* text);
  const char* GetName() const { return records::TextOrNull(name_); }
  i32 GetNumber() const { return number_; }
  void SetNumber(i32 number) { number_ = number; }

 private:
  i32 number_ = 0;
  records::OptionalText name_;
};

// A value tagged with its domain, with an owned object of any kind (deleted through its virtual
// destructor).
class QornLibUniversalDomainValue : public QornLibUniversalDomain {
 public:
  QornLibUniversalDomainValue() = default;
  ~QornLibUniversalDomainValue() override;

  void SetObject(std::unique_ptr<QornLibUniversalDomain> object) { object_ = std::move(object); }
  QornLibUniversalDomain* GetObject() const { return object_.get(); }
  foundation::FieldValue& value() { return value_; }

 private:
  std::unique_ptr<QornLibUniversalDomain> object_;
  foundation::FieldValue value_;
};

}  // namespace lw::data
