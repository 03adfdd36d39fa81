// QornLibTVCH: one "TVCH" entry of a table definition, with its text form, record writer and
// presentation block.
//
// "TVCH" record: 20, 21, 22 numbers ('E' when written); 2, 3, 4, 30 texts; an embedded "DMEE" for the
// presentation block. The writer writes 20 and 21 when above 0, then 3, 4 and 30 when set; it never
// writes 2, 22 or the presentation block (what peers expect of it), so a read-then-write loses those.
//
// TVCH text: items "number=value" separated by commas and blanks; 2, 3, 4, 30 take a text value (quoted
// or up to a blank), 20, 21, 22 a decimal number.
#pragma once

#include <memory>

#include "platform/types.h"
#include "records/client/definition_text.h"
#include "records/client/presentation_info.h"

namespace lw::records {
class QornLibClient;
}

namespace lw::data {

class QornLibTVCH {
 public:
  QornLibTVCH() = default;
  virtual ~QornLibTVCH();

  // 2, 3, 4, 30: the text is the field's bytes (after 2, number 2 follows it); 20, 21, 22 numbers.
  void SetField(i32 field, const u8* data, i32 length, u8 type);
  void SetFromText(i32 field, const char** cursor);
  void ParseText(const char** cursor);
  // Appends the "TVCH" sub-record, nested in an open sub-record and extending it.
  void WriteTVCH(records::QornLibClient* request) const;
  // An embedded "DMEE" fills the presentation block; every other field goes to SetField.
  void ReadTVCH(const u8* record, i32 length);

  i32 GetNumber2() const { return number2_; }
  i32 GetField(i32 field) const;
  const char* GetText(i32 field) const;
  records::PresentationInfo* GetPresentation() const { return presentation_.get(); }

  QornLibTVCH* next = nullptr;  // the definition's list; not owned

 private:
  records::OptionalText* TextSlot(i32 field);
  // Number 2 is text 2's value when that text is all decimal digits (0 when empty); else it stays.
  void UpdateNumber2();

  i32 number2_ = 0;
  i32 field20_ = 0;
  i32 field21_ = 0;
  i32 field22_ = 0;
  records::OptionalText text2_;
  records::OptionalText text3_;
  records::OptionalText text4_;
  records::OptionalText text30_;
  std::unique_ptr<records::PresentationInfo> presentation_;
};

}  // namespace lw::data
