// Finding rows, comparing fields and taking rows out of the working copy.
#include "data/client_tools/qorn_lib_client_tools.h"
#include "data/client_tools/row_text.h"
#include "records/codec/field_iterator.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "data/predicates/http_predicate.h"
#include "foundation/encoding/little_endian.h"
#include "records/codec/field_head.h"

namespace lw::data {

using foundation::FieldValue;
using records::QornLibClient;

namespace internal {

bool RowFieldValue(const u8* record, i32 length, u32 fieldId, FieldValue* value) {
  if (!record || length < 8) return false;
  // Read where the row stands: its fields up to its length word, as a request attached to the bytes
  // reads them (a length word that is no record's leaves no fields).
  const u32 declared = records::wire::LoadRecordLength(record);
  if (declared < 8 || declared > static_cast<u32>(length)) return false;
  records::FieldView f;
  if (!records::FindField(records::FieldsAfterHeader(record, record + declared), fieldId, &f)) return false;
  if (value) value->DecodeWire(records::FieldWireLetter(f.type), f.data, f.length);
  return true;
}

}  // namespace internal

QornLibClientTools::~QornLibClientTools() { copy_.Clear(); }

std::vector<std::string> QornLibClientTools::Rows() const {
  std::vector<std::string> rows;
  if (!current_) return rows;
  internal::ForEachRow(current_->GetTxBuffer(), current_->GetTxLength(), [&](const u8*, const u8* data, i32 n) {
    rows.emplace_back(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    return true;
  });
  return rows;
}

void QornLibClientTools::ReplaceCurrentRecord(const u8* record, size_t size) {
  current_->AttachTxBuffer(const_cast<u8*>(record), static_cast<i32>(size), 1);
}

// ---- Find ----

namespace {

// Walks the records with the tag (reply first, else the transmit record) through target, borrowed,
// until test accepts one: its index among the records with the tag, or -1. With select the found record
// is attached again as target's own copy; a target that found nothing is left empty, so that it never
// keeps pointing into bytes it does not own.
template <class Test>
i32 WalkTagged(QornLibClient* current, const char* tag, QornLibClient* target, i32 select, Test&& test) {
  QornLibClient own;
  if (!target) target = &own;
  if (!current || target == current) return -1;
  for (i32 index = 0;; ++index) {
    if (!current->GetSubRecord(tag, index, target, 0)) break;
    if (!test(target)) continue;
    if (select) current->GetSubRecord(tag, index, target, 1);
    return index;
  }
  target->AttachTxBuffer(nullptr, 0, 1);
  return -1;
}

}  // namespace

i32 QornLibClientTools::FindRow(const char* tag, QornLibClient* target, u32 fieldId, i32 value, i32 select) {
  return WalkTagged(current_, tag, target, select, [&](QornLibClient* row) {
    i32 v = 0;
    return row->GetLong(fieldId, &v, 0) != 0 && v == value;
  });
}

i32 QornLibClientTools::FindRowIndex(const char* tag, u32 fieldId, i32 value) {
  QornLibClient row;
  return FindRow(tag, &row, fieldId, value, 0);
}

i32 QornLibClientTools::FindRowByText(const char* tag, QornLibClient* target, u32 fieldId, i32 code,
                                      const char* text, i32 select) {
  QornZunHttpPredicate test;
  test.SetValue(text ? text : "");
  test.SetOperatorCode(code);
  std::vector<char> buffer(static_cast<size_t>(kRowTextMax) + 1);
  return WalkTagged(current_, tag, target, select, [&](QornLibClient* row) {
    u8 type = 0;
    if (row->GetBytes(fieldId, 0, nullptr, 0, &type) < 0) return false;  // the record lacks the field
    buffer[0] = 0;
    row->GetText(fieldId, buffer.data(), kRowTextMax + 1, 0);
    return test.MatchText(buffer.data()) != 0;
  });
}

i32 QornLibClientTools::CountRows(const char* tag) {
  if (!current_) return 0;
  const u8* fields = current_->GetRxFields();
  const u8* end = current_->GetRxEnd();
  if (!fields || !end || end <= fields) return 0;
  const bool any = !tag || !*tag;
  const size_t tagLength = any ? 0 : std::min<size_t>(std::strlen(tag), 4);
  i32 count = 0;
  records::FieldIterator it(records::MakeByteRange(fields, end));
  records::FieldView f;
  while (it.Next(&f)) {
    if (f.type != '+') continue;
    // A tag shorter than four characters counts as padded with NULs, as tags are written.
    if (any || (f.length >= 4 && std::memcmp(f.data, tag, tagLength) == 0 &&
                std::all_of(f.data + tagLength, f.data + 4, [](u8 c) { return c == 0; }))) {
      ++count;
    }
  }
  return count;
}

// ---- Compare ----

i32 QornLibClientTools::SameField(QornLibClient* other, u32 fieldId) {
  if (!current_) return 0;
  FieldValue mine;
  FieldValue theirs;
  current_->GetFieldValue(fieldId, &mine, 0);
  if (other) other->GetFieldValue(fieldId, &theirs, 0);
  return mine.SameAs(theirs) ? 1 : 0;
}

namespace {

// The numbered fields of a record's own fields (number 1 or more as a signed number), each number once,
// in the order of their first occurrences.
std::vector<u32> NumbersOf(const u8* record, i32 length) {
  std::vector<u32> numbers;
  if (!record || length < 8) return numbers;
  records::FieldIterator it(records::FieldsAfterHeader(record, record + length));
  records::FieldView f;
  while (it.Next(&f)) {
    if (static_cast<i32>(f.id) < 1 || f.type == '+') continue;
    if (std::find(numbers.begin(), numbers.end(), f.id) == numbers.end()) numbers.push_back(f.id);
  }
  return numbers;
}

}  // namespace

i32 QornLibClientTools::FirstDifference(const u8* a, i32 aLength, const u8* b, i32 bLength, u32 skip1, u32 skip2) {
  if (!a || aLength < 8) aLength = 0;
  if (!b || bLength < 8) bLength = 0;
  const std::vector<u32> inA = NumbersOf(a, aLength);
  const std::vector<u32> inB = NumbersOf(b, bLength);
  for (const u32 id : inA) {
    if (id == skip1 || id == skip2) continue;
    FieldValue va, vb;
    internal::RowFieldValue(a, aLength, id, &va);
    if (!internal::RowFieldValue(b, bLength, id, &vb) || !va.SameAs(vb)) return static_cast<i32>(id);
  }
  for (const u32 id : inB) {
    if (id == skip1 || id == skip2) continue;
    if (std::find(inA.begin(), inA.end(), id) == inA.end()) return static_cast<i32>(id);
  }
  return -1;
}

i32 QornLibClientTools::FirstDifference(QornLibClient* a, QornLibClient* b, u32 skip1, u32 skip2) {
  if (!a || !b) return -1;
  // B is read reply first, else its transmit record.
  std::string bRecord;
  if (b->GetRxFields() && b->GetRxEnd() && b->GetRxEnd() - b->GetRxFields() > 0) {
    bRecord.assign(8, '\0');
    bRecord.append(reinterpret_cast<const char*>(b->GetRxFields()),
                   static_cast<size_t>(b->GetRxEnd() - b->GetRxFields()));
    foundation::StoreU32(reinterpret_cast<u8*>(bRecord.data()) + 4, static_cast<u32>(bRecord.size()));
  } else {
    bRecord.assign(reinterpret_cast<const char*>(b->GetTxBuffer()), static_cast<size_t>(b->GetTxLength()));
  }
  return FirstDifference(a->GetTxBuffer(), a->GetTxLength(), reinterpret_cast<const u8*>(bRecord.data()),
                         static_cast<i32>(bRecord.size()), skip1, skip2);
}

// ---- Taking rows ----

i32 QornLibClientTools::TakeRow(u32 fieldId, const FieldValue& value, QornLibClient* out) {
  if (!current_) return 0;
  if (current_ != &copy_) {
    copy_.AttachTxBuffer(current_->GetTxBuffer(), current_->GetTxLength(), 1);
    current_ = &copy_;
  }
  const u8* record = copy_.GetTxBuffer();
  const i32 length = copy_.GetTxLength();
  const u8* rowAt = nullptr;
  const u8* rowData = nullptr;
  i32 rowLength = 0;
  internal::ForEachRow(record, length, [&](const u8* at, const u8* data, i32 n) {
    FieldValue v;
    if (!internal::RowFieldValue(data, n, fieldId, &v) || !v.SameAs(value)) return true;
    rowAt = at;
    rowData = data;
    rowLength = n;
    return false;
  });
  if (!rowAt) return 0;
  if (out && out != &copy_) out->AttachTxBuffer(const_cast<u8*>(rowData), rowLength, 1);
  // The row leaves the copy: the bytes behind it move forward over its '+' and its bytes, and the
  // record's length word shrinks by as much.
  const size_t before = static_cast<size_t>(rowAt - record);
  const size_t taken = static_cast<size_t>(rowData + rowLength - rowAt);
  std::string rest(reinterpret_cast<const char*>(record), before);
  rest.append(reinterpret_cast<const char*>(rowAt) + taken, static_cast<size_t>(length) - before - taken);
  u8* word = reinterpret_cast<u8*>(rest.data()) + 4;
  const u32 declared = foundation::LoadU32(word);
  foundation::StoreU32(word, declared >= taken ? declared - static_cast<u32>(taken) : static_cast<u32>(rest.size()));
  ReplaceCurrentRecord(reinterpret_cast<const u8*>(rest.data()), rest.size());
  return 1;
}

}  // namespace lw::data
