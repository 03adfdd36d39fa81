// Rule lists: names, records with their ownership, and the value check.
#include "records/tools/rule_list.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "foundation/values/field_value.h"
#include "foundation/values/rstring.h"
#include "records/client/qorn_lib_client.h"
#include "records/client/range_texts.h"

namespace lw::records {

namespace {

// "low,high" as two decimal numbers, blanks allowed before each number. False unless both are read.
bool ParseRange(const char* text, i32* low, i32* high) {
  const char* end = text + std::strlen(text);
  auto number = [&](const char* p, i32* out) -> const char* {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v')) ++p;
    if (p < end && *p == '+') ++p;
    auto r = std::from_chars(p, end, *out);
    return r.ec == std::errc() ? r.ptr : nullptr;
  };
  const char* p = number(text, low);
  if (!p || p >= end || *p != ',') return false;
  return number(p + 1, high) != nullptr;
}

// One pass over the rule's range texts (text fields 152): the first kMaxRanges of them by position among
// the fields 152, and the first text field 152 at or behind the last such position, as a lookup of each
// position in turn would see them. A range that is not two numbers is passed over.
void CheckRanges(const QornLibClientRecord* rule, const FieldValue* value, bool* outside, bool* inside) {
  const i32 v = value->GetLong();
  dict::ForEachRangeText(rule->GetData(), rule->GetLength(), [&](i32 position, const char* text, i32) {
    i32 low, high;
    if (ParseRange(text, &low, &high)) {
      if (v < low || v > high) {
        *outside = true;
      } else {
        *inside = true;
        return true;  // one range that holds the value settles it
      }
    }
    return position >= QornLibRecordList::kMaxRanges - 1;
  });
}

}  // namespace

QornLibRecordList::~QornLibRecordList() {
  ReleaseName();
  const i32 n = records_.GetSize();
  for (i32 i = 0; i < n; ++i) {
    if (owned_.GetAt(i) > 0) delete records_.GetAt(i);
  }
}

void QornLibRecordList::ReleaseName() {
  if (name_ && name_ != inlineName_) std::free(name_);
  name_ = nullptr;
}

u32 QornLibRecordList::SetName(const char* text) {
  if (!text || !*text) return 0;
  ReleaseName();
  size_t n = std::strlen(text);
  if (n < static_cast<size_t>(kInlineNameSize)) {
    std::memcpy(inlineName_, text, n + 1);
    name_ = inlineName_;
    return 1;
  }
  char* copy = static_cast<char*>(std::malloc(n + 1));
  if (!copy) return 0;
  std::memcpy(copy, text, n + 1);
  name_ = copy;
  return 1;
}

u32 QornLibRecordList::AddRecord(QornLibClientRecord* record, i32 copy) {
  if (!record || record->GetLength() < 9) return 0;
  QornLibClientRecord* stored = record;
  if (copy) {
    stored = new QornLibClientRecord();
    stored->CopyFrom(record);
    if (stored->GetLength() != record->GetLength()) {
      delete stored;
      return 0;
    }
  }
  // The two arrays stay index for index: a failed growth of either undoes the other.
  const i32 before = records_.GetSize();
  if (!records_.Add(stored)) {
    if (copy) delete stored;
    return 0;
  }
  owned_.Add(copy ? 1 : 0);
  if (owned_.GetCount() != before + 1) {
    records_.RemoveAt(before);
    if (copy) delete stored;
    return 0;
  }
  return 1;
}

u32 QornLibRecordList::CheckValue(const FieldValue* value, i32) const {
  FieldValue none;
  if (!value) value = &none;
  const i32 length = value->GetLength();
  const i32 n = records_.GetSize();
  for (i32 r = 0; r < n; ++r) {
    const QornLibClientRecord* rule = records_.GetAt(r);
    if (!rule) continue;
    const bool fatal = rule->GetLong(140, 0) != 0;
    i32 failures = 0;
    auto fail = [&]() {
      ++failures;
      return fatal;
    };

    if (length < rule->GetLong(150, 0) && fail()) return kFatal;
    const i32 max = rule->GetLong(151, -1);
    if (max > -1 && length > max && fail()) return kFatal;

    RString set = rule->GetCharacterSet(0, 0);
    if (!set.IsEmpty()) {
      RString text;
      text.AssignValue(*value);
      if (text.SpanIncluding(set.GetText()).Compare(text) != 0 && fail()) return kFatal;
    }

    bool outside = false, inside = false;
    CheckRanges(rule, value, &outside, &inside);
    if (outside && !inside && fail()) return kFatal;

    if (failures > 0) return kFailed;
  }
  return kPass;
}

u32 QornLibRecordList::CheckText(const char* text, i32 ignored) const {
  FieldValue v;
  v.SetString(text);
  return CheckValue(&v, ignored);
}

}  // namespace lw::records
