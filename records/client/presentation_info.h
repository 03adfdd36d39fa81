// PresentationInfo: how a column, a table or a TVCH entry is shown, one member per presentation code
// (the number its "DMEE" field and its text form use). Codes outside the table below are ignored by
// every setter.
//
//   code  member        kind    new     text keyword
//   7     name          text    -       (code only; the rest of the text)
//   20    layer         number  1       layer=
//   21    present       number  1       present=
//   22    cy            number  0       cy=
//   23    cx            number  0       cx=
//   30    prompt        text    -       prompt=
//   31    text 31       text    -
//   33, 34, 40          number  0
//   50    reftable      text    -       reftable=
//   51    refvalue      text    -       refvalue=
//   52    refdisplay    text    -       refdisplay=
//   100   colour        u32     0xFFFFFF (0x00BBGGRR)
//   111                 number  1
//   112                 text    -
//   113   icon          number  0       icon=
//   121                 text    -
//   123   tv            text    -       tv=
//   200                 number  1
//   300                 text    -
//
// "DMEE" record: one field per member, numbered by its code; numbers as 'E', texts as text fields; the
// default value is never written.
//
// Thread safety: none; a block belongs to its owner.
#pragma once

#include <memory>

#include "platform/types.h"
#include "records/client/definition_text.h"
#include "records/codec/foundation_names.h"

namespace lw::foundation {
class FieldValue;
}

namespace lw::records {

class QornLibClient;

class PresentationInfo {
 public:
  PresentationInfo();
  ~PresentationInfo();
  PresentationInfo(const PresentationInfo& other);
  PresentationInfo& operator=(const PresentationInfo& other);

  // The code-7 name: length < 1 means up to the NUL.
  void SetName(const char* text, i32 length);
  const char* GetName() const { return TextOrNull(name_); }
  // 1 when the name is set and equals text ignoring case; 0 also for a null or empty text.
  i32 NameIs(const char* text) const;
  void SetDefaultValue(const FieldValue* value);
  const FieldValue* GetDefaultValue() const { return default_.get(); }

  // One member from text at the cursor: 7 the rest of the text; numbers decimal; 100 a colour; texts
  // through ParseTextValue. Other codes do nothing.
  void SetFromText(i32 code, const char** cursor);
  // One member from a record field: numbers through FieldToLong, texts are the field's bytes.
  void SetFromField(i32 code, const u8* data, i32 length, u8 type);
  // A presentation text: items "key=value" (keywords above or decimal codes) separated by blanks and
  // commas; ends at the NUL, at an unknown key, or when an item makes no progress.
  void ParseText(const char** cursor);
  // Appends a "DMEE" sub-record. When a sub-record is open in the request (a "DMEF" being written, say)
  // the DMEE is written inside it, and the enclosing sub-record is open again afterwards with its length
  // extended over the DMEE.
  void WriteDMEE(QornLibClient* request) const;
  // The fields of the record [record, record + length) (8-byte header skipped) through SetFromField.
  void ReadDMEE(const u8* record, i32 length);

  // 1 when bit 0 of number 34 is clear and number 40 is not 1 (the rule both presentation predicates
  // share).
  i32 Number34And40Rule() const { return ((number34_ & 1) == 0 && number40_ != 1) ? 1 : 0; }

  // Members by code (null for an absent text; 0 for a code that is not a number).
  i32 GetNumber(i32 code) const;
  const char* GetText(i32 code) const;
  u32 GetColour() const { return colour_; }

 private:
  i32* NumberSlot(i32 code);
  OptionalText* TextSlot(i32 code);

  OptionalText name_;
  i32 layer_ = 1;
  i32 present_ = 1;
  i32 cy_ = 0;
  i32 cx_ = 0;
  OptionalText prompt_;
  OptionalText text31_;
  i32 number33_ = 0;
  i32 number34_ = 0;
  i32 number40_ = 0;
  OptionalText reftable_;
  OptionalText refvalue_;
  OptionalText refdisplay_;
  u32 colour_ = 0xFFFFFFu;
  i32 number111_ = 1;
  OptionalText text112_;
  i32 icon_ = 0;
  OptionalText text121_;
  OptionalText tv_;
  i32 number200_ = 1;
  OptionalText text300_;
  std::unique_ptr<FieldValue> default_;
};

}  // namespace lw::records
