/*
 * Keeps the settings of one presentation entry and addresses them by numeric code. Two inputs feed
 * it: ParseText reads "code=value" items and hands them to SetFromText, and ReadDMEE walks a
 * record's fields into SetFromField. Both find the member through NumberSlot and TextSlot, apart
 * from codes 7 (name) and 100 (colour), which they treat on their own. WriteDMEE emits the same
 * codes, so a new setting needs its slot, its line there and its line in the copy assignment.
 * Neither input clears old values first.
 */
#include "records/client/presentation_info.h"

#include <cstring>

#include "foundation/values/field_value.h"
#include "records/client/definition_record.h"
#include "records/client/qorn_lib_client.h"
#include "records/codec/field_iterator.h"
#include "records/codec/record_walk.h"

namespace lw::records {

namespace {

// Names for codes that NumberSlot or TextSlot knows: cx=120 does the same as 23=120.
constexpr TextKeyword kKeywords[] = {
    {"reftable=", 50}, {"refvalue=", 51}, {"refdisplay=", 52}, {"present=", 21}, {"prompt=", 30},
    {"tv=", 123},      {"cx=", 23},       {"cy=", 22},         {"layer=", 20},   {"icon=", 113},
};

}  // namespace

PresentationInfo::PresentationInfo() = default;
PresentationInfo::~PresentationInfo() = default;

PresentationInfo::PresentationInfo(const PresentationInfo& other) { *this = other; }

PresentationInfo& PresentationInfo::operator=(const PresentationInfo& other) {
  if (this == &other) return *this;
  name_ = other.name_;
  layer_ = other.layer_;
  present_ = other.present_;
  cy_ = other.cy_;
  cx_ = other.cx_;
  prompt_ = other.prompt_;
  text31_ = other.text31_;
  number33_ = other.number33_;
  number34_ = other.number34_;
  number40_ = other.number40_;
  reftable_ = other.reftable_;
  refvalue_ = other.refvalue_;
  refdisplay_ = other.refdisplay_;
  colour_ = other.colour_;
  number111_ = other.number111_;
  text112_ = other.text112_;
  icon_ = other.icon_;
  text121_ = other.text121_;
  tv_ = other.tv_;
  number200_ = other.number200_;
  text300_ = other.text300_;
  // SetDefaultValue ignores null, so without this reset a copy from an object with no default
  // would keep the old one. The value goes into a new FieldValue that this object owns.
  default_.reset();
  if (other.default_) SetDefaultValue(other.default_.get());
  return *this;
}

void PresentationInfo::SetName(const char* text, i32 length) {
  if (!text) {
    name_.reset();
    return;
  }
  // A length below 1 means up to the NUL; a positive one is an upper limit that an earlier NUL
  // cuts short.
  const size_t n = length < 1 ? std::strlen(text) : strnlen(text, static_cast<size_t>(length));
  name_.emplace(text, n);
}

i32 PresentationInfo::NameIs(const char* text) const {
  if (!name_ || !text || !*text) return 0;
  return EqualsIgnoringCase(name_->c_str(), text);
}

void PresentationInfo::SetDefaultValue(const FieldValue* value) {
  if (!value) return;
  if (!default_) default_ = std::make_unique<FieldValue>();
  default_->Assign(*value);
}

i32* PresentationInfo::NumberSlot(i32 code) {
  switch (code) {
    case 20: return &layer_;
    case 21: return &present_;
    case 22: return &cy_;
    case 23: return &cx_;
    case 33: return &number33_;
    case 34: return &number34_;
    case 40: return &number40_;
    case 111: return &number111_;
    case 113: return &icon_;
    case 200: return &number200_;
    default: return nullptr;
  }
}

OptionalText* PresentationInfo::TextSlot(i32 code) {
  switch (code) {
    case 30: return &prompt_;
    case 31: return &text31_;
    case 50: return &reftable_;
    case 51: return &refvalue_;
    case 52: return &refdisplay_;
    case 112: return &text112_;
    case 121: return &text121_;
    case 123: return &tv_;
    case 300: return &text300_;
    default: return nullptr;
  }
}

i32 PresentationInfo::GetNumber(i32 code) const {
  if (code == 100) return static_cast<i32>(colour_);
  i32* slot = const_cast<PresentationInfo*>(this)->NumberSlot(code);
  return slot ? *slot : 0;
}

const char* PresentationInfo::GetText(i32 code) const {
  if (code == 7) return TextOrNull(name_);
  OptionalText* slot = const_cast<PresentationInfo*>(this)->TextSlot(code);
  return slot ? TextOrNull(*slot) : nullptr;
}

void PresentationInfo::SetFromText(i32 code, const char** cursor) {
  // The name takes the rest of the text, commas included, so in an item list it has to come last.
  if (code == 7) {
    SetName(*cursor, 0);
    *cursor += std::strlen(*cursor);
  } else if (code == 100) {
    colour_ = ParseColour(cursor);
  } else if (i32* number = NumberSlot(code)) {
    *number = static_cast<i32>(ParseDecimal(cursor));
  } else if (OptionalText* text = TextSlot(code)) {
    // An unquoted text ends at a blank, not at a comma: 30=Name,20=2 is one prompt, while
    // 30='Name',20=2 is two items.
    ParseTextValue(text, cursor);
  }
}

void PresentationInfo::SetFromField(i32 code, const u8* data, i32 length, u8 type) {
  if (code == 7) {
    // A record field is bounded by its length: an empty field is an empty name, never "up to the NUL".
    SetTextBytes(&name_, data, length);
  } else if (code == 100) {
    colour_ = static_cast<u32>(QornLibClient::FieldToLong(data, length, type));
  } else if (i32* number = NumberSlot(code)) {
    *number = QornLibClient::FieldToLong(data, length, type);
  } else if (OptionalText* text = TextSlot(code)) {
    // An empty field gives a present, empty text here; the text form leaves it absent.
    SetTextBytes(text, data, length);
  }
}

void PresentationInfo::ParseText(const char** cursor) {
  const char* p = *cursor;
  while (*p) {
    const char* itemStart = p;
    SkipBlanks(&p);
    i32 code = 0;
    if (*p >= '0' && *p <= '9') {
      const char* digits = p;
      code = static_cast<i32>(ParseDecimal(&p));
      // Zero, or a number that wraps to a negative code such as 4294967295, is put back. No
      // keyword starts with a digit, so parsing then stops with the cursor on the number.
      if (code <= 0) p = digits;
    }
    if (code <= 0) code = MatchKeyword(&p, kKeywords, sizeof kKeywords / sizeof kKeywords[0]);
    if (code <= 0) break;
    SkipBlanks(&p);
    if (*p != '=') break;
    ++p;
    SkipBlanks(&p);
    SetFromText(code, &p);
    SkipBlanks(&p);
    // The comma is optional: 20=2 21=3 gives two items.
    if (*p == ',') ++p;
    if (p == itemStart) break;
  }
  *cursor = p;
}

void PresentationInfo::WriteDMEE(QornLibClient* request) const {
  if (!request) return;
  // Kept so that a sub-record the caller has open can take further fields once DMEE is done.
  const QornLibClient::SubRecordMark enclosing = request->SaveOpenSubRecord();
  request->OpenSubRecord("DMEE");
  auto number = [&](u32 code, i32 value) { request->AddLong(code, static_cast<u32>(value)); };
  auto text = [&](u32 code, const OptionalText& value) {
    if (value) request->AddString(code, reinterpret_cast<const u8*>(value->data()), static_cast<i32>(value->size()));
  };
  number(100, static_cast<i32>(colour_));
  text(7, name_);
  // Numbers at their usual value, 1 or 0 depending on the code, are left out. ReadDMEE leaves a
  // missing field's member alone, so the reading object must start from these same values.
  if (layer_ != 1) number(20, layer_);
  if (present_ != 1) number(21, present_);
  if (cy_ != 0) number(22, cy_);
  if (cx_ != 0) number(23, cx_);
  text(30, prompt_);
  text(31, text31_);
  if (number33_ != 0) number(33, number33_);
  if (number34_ != 0) number(34, number34_);
  if (number40_ != 0) number(40, number40_);
  text(50, reftable_);
  text(51, refvalue_);
  text(52, refdisplay_);
  if (number111_ != 1) number(111, number111_);
  text(112, text112_);
  if (icon_ > 0) number(113, icon_);
  text(121, text121_);
  text(123, tv_);
  if (number200_ != 1) number(200, number200_);
  text(300, text300_);
  request->RestoreOpenSubRecord(enclosing);
}

void PresentationInfo::ReadDMEE(const u8* record, i32 length) {
  records::FieldIterator it(DefinitionRecordFields(record, length));
  records::FieldView f;
  while (it.Next(&f)) {
    // Ids above INT32_MAX would turn negative in the cast. Embedded records are passed over, and
    // when an id repeats, the last field wins.
    if (f.id != wire::kIdEmbedded && f.id <= INT32_MAX) SetFromField(static_cast<i32>(f.id), f.data, f.length, f.type);
  }
}

}  // namespace lw::records
