/*
 * Carries one step of a query between its members and its record form. Without PrepareRequest the
 * setters only fill members, and Write composes a "STEP" sub-record from them. After
 * PrepareRequest the step owns a record to which several setters add fields as they are called,
 * and Write embeds that record and ignores the members. PrepareRequest therefore has to come
 * before the setters whose fields should travel in it. Read fills the members from received
 * fields, and BuildFragmentRequest makes the separate "QFRG" question from them.
 */
#include "data/steps/query_step.h"

#include <cstring>

#include "foundation/encoding/little_endian.h"
#include "foundation/values/field_value.h"
#include "records/codec/field_iterator.h"

namespace lw::data {

namespace {

constexpr u8 kWireField = 'F';
constexpr u8 kWireValue = 'V';
constexpr u8 kWireLess = 60;     // '<'
constexpr u8 kWireUnset = 255;

// A positive length is an upper bound, so the text may lack a closing zero, but a zero inside it
// still ends the operand. A length of 0 or less means the text is zero-terminated.
void AssignOperand(std::string* operand, const char* text, i32 length) {
  if (!text || !*text) {
    operand->clear();
    return;
  }
  operand->assign(text, length > 0 ? strnlen(text, static_cast<size_t>(length)) : std::strlen(text));
}

void WriteOperand(records::QornLibClient* request, u32 id, const std::string& operand, bool asNumber) {
  if (operand.empty()) return;
  if (asNumber) {
    request->AddLong(id, static_cast<u32>(LeadingNumber(operand.c_str())));
  } else {
    request->AddString(id, reinterpret_cast<const u8*>(operand.data()), static_cast<i32>(operand.size()));
  }
}

}  // namespace

// Takes blanks, one sign, then digits, and stops at the first other character: "  -12x" gives -12,
// while null, "x" and "+-5" give 0. Unsigned arithmetic lets long numbers wrap, so "4294967297"
// gives 1.
i32 LeadingNumber(const char* text) {
  if (!text) return 0;
  while (*text == ' ' || *text == '\t') ++text;
  bool negative = false;
  if (*text == '-' || *text == '+') negative = *text++ == '-';
  u32 value = 0;
  while (*text >= '0' && *text <= '9') value = value * 10u + static_cast<u32>(*text++ - '0');
  return static_cast<i32>(negative ? 0u - value : value);
}

QornLibQueryStep::~QornLibQueryStep() = default;

void QornLibQueryStep::SetLeft(const char* text, i32 length) { AssignOperand(&left_, text, length); }
void QornLibQueryStep::SetRight(const char* text, i32 length) { AssignOperand(&right_, text, length); }

void QornLibQueryStep::SetOperatorChar(char c) {
  if (c == '=') operator_ = kEqual;
}

void QornLibQueryStep::SetGlobalId(const i32 id[8]) {
  if (id) std::memcpy(globalId_, id, sizeof globalId_);
}

void QornLibQueryStep::PrepareRequest() {
  // A second call keeps the record already begun, with its fields.
  if (own_) return;
  own_ = std::make_unique<records::QornLibClient>();
  own_->StartRecord("STEP");
}

void QornLibQueryStep::SetKind(i32 kind) {
  kind_ = kind;
  if (own_ && (kind == kKindField || kind == kKindValue)) own_->AddByte(1, kind == kKindField ? kWireField : kWireValue);
}

void QornLibQueryStep::SetOperator(i32 op) {
  operator_ = op;
  if (own_) own_->AddLong(2, static_cast<u32>(op));
}

void QornLibQueryStep::SetLimits(i32 first, i32 second) {
  firstLimit_ = first;
  secondLimit_ = second;
  if (!own_) return;
  if (first != 0) own_->AddLong(10, static_cast<u32>(first));
  if (second != 0) own_->AddLong(11, static_cast<u32>(second));
}

void QornLibQueryStep::SetWords8(const i32 words[8]) {
  // The words have no member to wait in, so without an own record they are dropped.
  if (!own_ || !words) return;
  u8 bytes[32];
  for (i32 i = 0; i < 8; ++i) foundation::StoreU32(bytes + 4 * i, static_cast<u32>(words[i]));
  own_->AddEightLongs(3, bytes);
}

void QornLibQueryStep::SetWords3(const i32 words[3]) {
  if (!own_ || !words) return;
  u8 bytes[12];
  for (i32 i = 0; i < 3; ++i) foundation::StoreU32(bytes + 4 * i, static_cast<u32>(words[i]));
  const u32 check = own_->GetDuplicateCheck();
  // Bit 0 is switched on for this one field only; the previous setting is put back so that later
  // adds are not affected.
  own_->SetDuplicateCheck(check | 1u);
  own_->AddField15TwelveBytes(bytes);
  own_->SetDuplicateCheck(check);
}

void QornLibQueryStep::SetNumberAndDouble(i32 number, f64 value) {
  if (!own_) return;
  own_->AddLong(14, static_cast<u32>(number));
  foundation::FieldValue typed;
  typed.SetDouble(value);
  own_->AddTypedValue(&typed);
}

void QornLibQueryStep::Write(records::QornLibClient* request) const {
  if (!request) return;
  if (own_) {
    request->EmbedRecord(own_.get());
    return;
  }
  request->OpenSubRecord("STEP");
  if (kind_ == kKindField || kind_ == kKindValue) request->AddByte(1, kind_ == kKindField ? kWireField : kWireValue);
  // Less and unset travel as fixed codes; any other operator goes as its low byte.
  u8 op = static_cast<u8>(operator_);
  if (operator_ == kLess) op = kWireLess;
  if (operator_ == kUnset) op = kWireUnset;
  request->AddByte(2, op);
  // Only under kLess are the operands sent as numbers: "12" goes as the long 12, otherwise as two
  // characters. An empty operand adds no field.
  WriteOperand(request, 3, left_, operator_ == kLess);
  WriteOperand(request, 4, right_, operator_ == kLess);
  if (firstLimit_ != 0) request->AddLong(10, static_cast<u32>(firstLimit_));
  if (secondLimit_ != 0) request->AddLong(11, static_cast<u32>(secondLimit_));
  request->CloseSubRecord();
}

void QornLibQueryStep::Read(const u8* fields, i32 length) {
  if (!fields || length <= 0) return;
  records::FieldIterator it(records::MakeByteRange(fields, fields + length));
  records::FieldView f;
  // Members whose field is absent keep their value, a repeated field overwrites the earlier one,
  // and unknown ids are skipped.
  while (it.Next(&f)) {
    const bool hasByte = f.data && f.length >= 1;
    switch (f.id) {
      case 1:
        if (hasByte) kind_ = static_cast<signed char>(f.data[0]);
        break;
      case 2:
        // The byte is read as signed, so 255 becomes -1.
        if (hasByte) operator_ = static_cast<signed char>(f.data[0]);
        break;
      case 3:
      case 4: {
        std::string& operand = f.id == 3 ? left_ : right_;
        const char* text = reinterpret_cast<const char*>(f.data);
        // Stops at a zero byte or at the field's end, whichever comes first; a field without data
        // empties the operand.
        operand.assign(text ? text : "", text && f.length > 0 ? strnlen(text, static_cast<size_t>(f.length)) : 0);
        break;
      }
      default:
        break;
    }
  }
}

void QornLibQueryStep::AppendNumber(const char* text) {
  if (!text || !*text || *text == ';' || *text == '!' || *text == '#') return;
  u32 number = static_cast<u32>(stepNumber_);
  // Digits continue the number already there: 1 followed by "23" gives 123. Text that starts with
  // no digit leaves it unchanged.
  for (; *text >= '0' && *text <= '9'; ++text) number = number * 10u + static_cast<u32>(*text - '0');
  stepNumber_ = static_cast<i32>(number);
}

i32 QornLibQueryStep::RightAsNumber() const { return right_.empty() ? 0 : LeadingNumber(right_.c_str()); }

void QornLibQueryStep::BuildFragmentRequest(records::QornLibClient* request) const {
  request->StartRecord("QFRG");
  // Word 2 decides whether the id is sent at all; when it is 0 the other seven words are left out
  // too.
  if (globalId_[2] != 0) {
    u8 bytes[32];
    for (i32 i = 0; i < 8; ++i) foundation::StoreU32(bytes + 4 * i, static_cast<u32>(globalId_[i]));
    request->AddEightLongs(2, bytes);
  }
  if (kind_ == kKindFragment) request->AddByte(3, 7);
  // The plain low byte, without the codes Write uses for less and unset.
  request->AddByte(4, static_cast<u8>(operator_));
  if (!left_.empty()) request->AddString(7, reinterpret_cast<const u8*>(left_.data()), static_cast<i32>(left_.size()));
}

}  // namespace lw::data
