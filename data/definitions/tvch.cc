/*
 * Keeps a handful of numbered text and number fields and moves them between wire records,
 * "number=value" text and members. ReadTVCH and ParseText split their input into fields and pass
 * them to SetField and SetFromText, which try TextSlot first and fall back to the numbers. Both
 * setters refresh the number derived from text 2. WriteTVCH goes the other way and leaves the
 * object unchanged.
 */
#include "data/definitions/tvch.h"

#include "records/client/definition_record.h"
#include "records/client/qorn_lib_client.h"
#include "records/codec/field_iterator.h"

namespace lw::data {

QornLibTVCH::~QornLibTVCH() = default;

records::OptionalText* QornLibTVCH::TextSlot(i32 field) {
  switch (field) {
    case 2: return &text2_;
    case 3: return &text3_;
    case 4: return &text4_;
    case 30: return &text30_;
    default: return nullptr;
  }
}

i32 QornLibTVCH::GetField(i32 field) const {
  switch (field) {
    case 20: return field20_;
    case 21: return field21_;
    case 22: return field22_;
    default: return 0;
  }
}

// The cast lets this const method share the setters' field-to-member mapping; the slot is only
// read.
const char* QornLibTVCH::GetText(i32 field) const {
  const records::OptionalText* slot = const_cast<QornLibTVCH*>(this)->TextSlot(field);
  return slot ? records::TextOrNull(*slot) : nullptr;
}

void QornLibTVCH::UpdateNumber2() {
  if (!text2_) return;
  u32 value = 0;
  // The member is assigned only after the whole text has passed: "12" gives 1, then 12, while "8a"
  // returns early and keeps the former number. Unsigned arithmetic makes overlong digit runs wrap.
  for (char c : *text2_) {
    if (c < '0' || c > '9') return;
    value = value * 10u + static_cast<u32>(c - '0');
  }
  number2_ = static_cast<i32>(value);
}

void QornLibTVCH::SetField(i32 field, const u8* data, i32 length, u8 type) {
  if (records::OptionalText* text = TextSlot(field)) {
    records::SetTextBytes(text, data, length);
    if (field == 2) UpdateNumber2();
    return;
  }
  const i32 value = records::QornLibClient::FieldToLong(data, length, type);
  if (field == 20) field20_ = value;
  if (field == 21) field21_ = value;
  if (field == 22) field22_ = value;
}

void QornLibTVCH::SetFromText(i32 field, const char** cursor) {
  if (records::OptionalText* text = TextSlot(field)) {
    records::ParseTextValue(text, cursor);
    if (field == 2) UpdateNumber2();
    return;
  }
  if (field == 20) field20_ = static_cast<i32>(records::ParseDecimal(cursor));
  if (field == 21) field21_ = static_cast<i32>(records::ParseDecimal(cursor));
  if (field == 22) field22_ = static_cast<i32>(records::ParseDecimal(cursor));
}

void QornLibTVCH::ParseText(const char** cursor) {
  const char* p = *cursor;
  while (*p) {
    const char* itemStart = p;
    records::SkipBlanks(&p);
    const i32 field = static_cast<i32>(records::ParseDecimal(&p));
    if (field <= 0) break;
    records::SkipBlanks(&p);
    if (*p != '=') break;
    ++p;
    records::SkipBlanks(&p);
    SetFromText(field, &p);
    records::SkipBlanks(&p);
    // The comma is optional, so "20=5, 21=7" and "20=5 21=7" both set 5 and 7.
    if (*p == ',') ++p;
    if (p == itemStart) break;
  }
  *cursor = p;
}

void QornLibTVCH::WriteTVCH(records::QornLibClient* request) const {
  if (!request) return;
  // Take the mark before opening the nested record; restoring it at the end makes the enclosing
  // sub-record the open one again.
  const records::QornLibClient::SubRecordMark enclosing = request->SaveOpenSubRecord();
  request->OpenSubRecord("TVCH");
  if (field20_ > 0) request->AddLong(20, static_cast<u32>(field20_));
  if (field21_ > 0) request->AddLong(21, static_cast<u32>(field21_));
  auto text = [&](u32 id, const records::OptionalText& value) {
    // Tests presence, not length: an empty text that was set is still written, with size 0.
    if (value) request->AddString(id, reinterpret_cast<const u8*>(value->data()), static_cast<i32>(value->size()));
  };
  text(3, text3_);
  text(4, text4_);
  text(30, text30_);
  request->RestoreOpenSubRecord(enclosing);
}

void QornLibTVCH::ReadTVCH(const u8* record, i32 length) {
  records::FieldIterator it(records::DefinitionRecordFields(record, length));
  records::FieldView f;
  while (it.Next(&f)) {
    // Embedded records never reach SetField; those other than "DMEE" are skipped. A repeated
    // "DMEE" is read into the same block.
    if (f.id == records::kFieldIdEmbedded) {
      if (f.type == '+' && records::DefinitionTagIs(f.data, f.length, "DMEE")) {
        if (!presentation_) presentation_ = std::make_unique<records::PresentationInfo>();
        presentation_->ReadDMEE(f.data, f.length);
      }
    } else if (f.id <= INT32_MAX) {
      // The bound checked above keeps the unsigned id from turning negative in this cast; larger
      // ids are dropped.
      SetField(static_cast<i32>(f.id), f.data, f.length, f.type);
    }
  }
}

}  // namespace lw::data
