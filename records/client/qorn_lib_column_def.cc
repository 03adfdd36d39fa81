/*
 * Fills one table column from attribute text, from loose field bytes or from a whole definition
 * record, and writes parts of it back as sub-records. For text, ParseAttributes finds each item's
 * code and SetAttribute stores its value, both moving one shared cursor. ReadFields and ReadDMEF
 * walk encoded fields instead and use setters bounded by a length, as field bytes need not end in
 * a NUL. A read touches only members whose fields are present, so one column can be filled in
 * several steps.
 */
#include "records/client/qorn_lib_column_def.h"

#include <cstring>

#include "records/client/definition_record.h"
#include "records/client/qorn_lib_client.h"
#include "records/codec/field_iterator.h"
#include "records/codec/record_walk.h"

namespace lw::records {

namespace {

bool IsQuote(char c) { return c == '"' || c == '\''; }

// The shared rule of SetName and the text setters: what to store and how many characters were used.
i32 TakeNameText(const char* text, i32 length, std::string* out) {
  i32 used = 0;
  // The count covers the marks although the stored text does not: "Name" in quotes with no length
  // stores 4 characters and returns 6. Without a length only a mark or the NUL ends the text, so
  // commas and blanks become part of it.
  if (IsQuote(*text)) {
    ++text;
    ++used;
  }
  size_t n = 0;
  if (length < 1) {
    while (text[n] && !IsQuote(text[n])) ++n;
    out->assign(text, n);
    used += static_cast<i32>(n);
    if (IsQuote(text[n])) ++used;
  } else {
    n = strnlen(text, static_cast<size_t>(length));
    out->assign(text, n);
    used += static_cast<i32>(n);
  }
  return used;
}

// Keywords map to the same codes that may be written as numbers, so "universal" and 14 reach the
// same case in SetAttribute. Of the codes listed here, 14 and 60 have a case there.
constexpr TextKeyword kAttributeKeywords[] = {
    {"reftable=", 50}, {"refvalue=", 51}, {"refdisplay=", 52}, {"present=", 21},
    {"prompt=", 30},   {"universal=", 14}, {"search=", 60},
};

}  // namespace

// The in-class defaults are set before the body runs, so a null source leaves a default column.
QornLibColumnDef::QornLibColumnDef(const QornLibColumnDef* source) {
  if (source) *this = *source;
}

// Both copy constructors end here, so a new member must be added to this list or copies will
// silently miss it.
QornLibColumnDef& QornLibColumnDef::operator=(const QornLibColumnDef& other) {
  // Without this test a self-assignment would clear the column's own link.
  if (this == &other) return *this;
  kind_ = other.kind_;
  // The link belongs to the chain, not to the column's value. Assigning to a column already in a
  // chain cuts it off from those behind it, so read GetNext first if they are still needed.
  next_ = nullptr;
  presentation_ = other.presentation_ ? std::make_unique<PresentationInfo>(*other.presentation_) : nullptr;
  type_ = other.type_;
  fieldId_ = other.fieldId_;
  columnIndex_ = other.columnIndex_;
  attribute13_ = other.attribute13_;
  limitFlags_ = other.limitFlags_;
  attribute21_ = other.attribute21_;
  minimum_ = other.minimum_;
  maximum_ = other.maximum_;
  search_ = other.search_;
  domain_ = other.domain_;
  name_ = other.name_;
  text17_ = other.text17_;
  text15_ = other.text15_;
  return *this;
}

QornLibColumnDef::~QornLibColumnDef() = default;

i32 QornLibColumnDef::SetName(const char* text, i32 length) {
  if (!text) {
    name_.clear();
    return 0;
  }
  return TakeNameText(text, length, &name_);
}

void QornLibColumnDef::SetNameBytes(const u8* data, i32 length) {
  name_.clear();
  if (!data || length <= 0) return;
  const char* text = reinterpret_cast<const char*>(data);
  // The leading mark counts towards length, so length shrinks with it and the read stays inside
  // the field.
  if (IsQuote(*text)) {
    ++text;
    --length;
  }
  name_.assign(text, strnlen(text, static_cast<size_t>(length)));
}

i32 QornLibColumnDef::SetText17(const char* text, i32 length) {
  // Empty text removes the stored text, while a pair of quotation marks with nothing between them
  // stores an empty one and returns 2.
  if (!text || !*text) {
    text17_.reset();
    return 0;
  }
  std::string value;
  const i32 used = TakeNameText(text, length, &value);
  text17_ = std::move(value);
  return used;
}

i32 QornLibColumnDef::SetText15(const char* text, i32 length) {
  if (!text || !*text) {
    text15_.reset();
    return 0;
  }
  std::string value;
  const i32 used = TakeNameText(text, length, &value);
  text15_ = std::move(value);
  return used;
}

void QornLibColumnDef::SetType(i32 type) {
  type_ = type;
  if (type == 1 || type == 4) kind_ = 1;
  if (type == 513 || type == 514) kind_ = 2;
}

PresentationInfo* QornLibColumnDef::Presentation() {
  if (!presentation_) presentation_ = std::make_unique<PresentationInfo>();
  return presentation_.get();
}

i32 QornLibColumnDef::IsSearchable() const {
  if (search_ & 1u) return 1;
  // An unset domain is 0, for which UniversalDomainIsSearchable would answer 1, so it has to be
  // turned away first.
  if (domain_ < 1) return 0;
  return UniversalDomainIsSearchable(domain_);
}

i32 QornLibColumnDef::NameIs(const char* text) const {
  // An unnamed column matches nothing, not even an empty text.
  if (name_.empty() || !text) return 0;
  return EqualsIgnoringCase(name_.c_str(), text);
}

// The text setters return how far they read and the cursor is moved here; ParseDecimal moves the
// cursor itself.
void QornLibColumnDef::SetAttribute(i32 code, const char** cursor) {
  switch (code) {
    case 11: *cursor += SetName(*cursor, 0); break;
    case 12: SetType(static_cast<i32>(ParseDecimal(cursor))); break;
    case 14: domain_ = static_cast<i32>(ParseDecimal(cursor)); break;
    case 17: *cursor += SetText17(*cursor, 0); break;
    case 60: search_ = ParseDecimal(cursor); break;
    default: break;
  }
}

// Reads items until the closing mark, the end of the text or something that is not an item, and
// leaves the cursor there. "14=5, 60=1" sets domain_ to 5, passes the comma and the blank, then
// sets search_ to 1.
void QornLibColumnDef::ParseAttributes(const char** cursor) {
  const char* p = *cursor;
  char mark = 0;
  if (IsQuote(*p)) mark = *p++;
  while (*p) {
    const char* itemStart = p;
    SkipBlanks(&p);
    // Only the kind of mark that opened the list closes it.
    if (mark && *p == mark) {
      ++p;
      break;
    }
    i32 code = 0;
    if (*p >= '0' && *p <= '9') {
      const char* digits = p;
      code = static_cast<i32>(ParseDecimal(&p));
      // A number that is no valid code is given back, so the cursor stays in front of it when
      // parsing stops.
      if (code <= 0) p = digits;
    }
    if (code <= 0) code = MatchKeyword(&p, kAttributeKeywords, sizeof kAttributeKeywords / sizeof kAttributeKeywords[0]);
    if (code <= 0) break;
    SkipBlanks(&p);
    if (*p != '=') break;
    ++p;
    SkipBlanks(&p);
    SetAttribute(code, &p);
    SkipBlanks(&p);
    if (*p == ',') ++p;
    if (p == itemStart) break;
  }
  *cursor = p;
}

void QornLibColumnDef::SetSearchBytes(const u8* data, i32 length) {
  // Going through a zeroed word lets a field shorter than 4 bytes be loaded without reading past
  // its end; an empty field gives 0.
  u8 word[4] = {0, 0, 0, 0};
  if (data && length > 0) std::memcpy(word, data, static_cast<size_t>(length < 4 ? length : 4));
  search_ = foundation::LoadU32(word);
}

void QornLibColumnDef::ReadFields(const u8* fields, i32 length) {
  if (!fields || length <= 0) return;
  records::FieldIterator it(MakeByteRange(fields, fields + length));
  records::FieldView f;
  while (it.Next(&f)) {
    switch (f.id) {
      case 10: fieldId_ = QornLibClient::FieldToLong(f.data, f.length, f.type); break;
      case 11: SetNameBytes(f.data, f.length); break;
      case 15: SetTextBytes(&text15_, f.data, f.length); break;
      case 17: SetTextBytes(&text17_, f.data, f.length); break;
      case 60: SetSearchBytes(f.data, f.length); break;
      default: break;
    }
  }
}

void QornLibColumnDef::ReadDMEF(const u8* record, i32 length) {
  // For field 14 the first value wins; the other single values are overwritten by a repeat.
  bool domainSeen = false;
  records::FieldIterator it(DefinitionRecordFields(record, length));
  records::FieldView f;
  while (it.Next(&f)) {
    switch (f.id) {
      case 11: SetNameBytes(f.data, f.length); break;
      case 12: SetType(QornLibClient::FieldToLong(f.data, f.length, f.type)); break;
      case 13: attribute13_ = QornLibClient::FieldToLong(f.data, f.length, f.type); break;
      case 14:
        if (!domainSeen) domain_ = QornLibClient::FieldToLong(f.data, f.length, f.type);
        domainSeen = true;
        break;
      case 15: SetTextBytes(&text15_, f.data, f.length); break;
      case 17: SetTextBytes(&text17_, f.data, f.length); break;
      case 21: attribute21_ = QornLibClient::FieldToLong(f.data, f.length, f.type); break;
      case 30:
        // SetMaximum also raises a limit flag, so a field of another type must not get here, or
        // HasLimits could report a limit that was never read.
        if (f.type == 'E') SetMaximum(QornLibClient::FieldToLong(f.data, f.length, f.type));
        break;
      case 31:
        if (f.type == 'E') SetMinimum(QornLibClient::FieldToLong(f.data, f.length, f.type));
        break;
      case 60: SetSearchBytes(f.data, f.length); break;
      case wire::kIdEmbedded:
        // The tag is tested before Presentation() is called, because that call creates the block;
        // a column without a "DMEE" keeps none.
        if (f.type == '+' && DefinitionTagIs(f.data, f.length, "DMEE")) Presentation()->ReadDMEE(f.data, f.length);
        break;
      default: break;
    }
  }
}

void QornLibColumnDef::WriteCOLD(QornLibClient* request) const {
  if (!request) return;
  request->OpenSubRecord("COLD");
  request->AddString(3, reinterpret_cast<const u8*>(name_.data()), static_cast<i32>(name_.size()));
  // Closing matters: while the sub-record is open, fields added next would count towards its
  // length.
  request->CloseSubRecord();
}

// Writes only name, field number, type and attribute 13, so limits, texts, domain and search do
// not survive a write and a read. ReadDMEF skips field 10; ReadFields is the one that takes the
// number.
void QornLibColumnDef::WriteDMEF(QornLibClient* request) const {
  if (!request) return;
  request->OpenSubRecord("DMEF");
  request->AddString(11, reinterpret_cast<const u8*>(name_.data()), static_cast<i32>(name_.size()));
  // Both -1, the unset number, and 0 are left out.
  if (fieldId_ > 0) request->AddLong(10, static_cast<u32>(fieldId_));
  if (type_ != 0) request->AddLong(12, static_cast<u32>(type_));
  if (attribute13_ > 0) request->AddLong(13, static_cast<u32>(attribute13_));
  request->CloseSubRecord();
}

}  // namespace lw::records
