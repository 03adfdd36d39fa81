// QornLibClientTools: tools over the rows of one record. The current record is the transmit record of
// the current client (header included); a row is an embedded '+' record among its fields, and a row's
// field is its first field of that number, read as a value.
//
// The current client is the caller's client until TakeRow first takes a row: from then on the tools work
// on a working copy of their own, so taking rows never changes the caller's client. SortByField and
// MergeByDate reorder the current client itself (the caller's, unless rows were taken before); GroupBy
// writes its groups into the request it is given. Every walk goes through the bounded field reader, so
// damaged bytes end a walk instead of being read past.
//
// One thread at a time.
#pragma once

#include <string>
#include <vector>

#include "foundation/values/field_value.h"
#include "platform/types.h"
#include "records/client/qorn_lib_client.h"

namespace lw::data {

class QornLibClientTools {
 public:
  explicit QornLibClientTools(records::QornLibClient* client) : client_(client), current_(client) {}
  virtual ~QornLibClientTools();
  QornLibClientTools(const QornLibClientTools&) = delete;
  QornLibClientTools& operator=(const QornLibClientTools&) = delete;

  // ---- Search and find ----
  // 1 when a field of the current record (through '!' and '+' records) holds the text or the number:
  // texts by containment with their letters A-Z lowered; 'E' and 'i' numbers by the value an all-digit
  // text (or an empty one) reads as, 32 bits wrapping; 'y' dates by year, a decimal prefix of the year,
  // day of the month, or a month named by the first letters of its English name. The text is lowered
  // and cut to 87 characters. 0 otherwise, or without a current client.
  i32 Search(const char* text);
  // 1 when text (lower case, at least one character) occurs in data with data's letters A-Z lowered.
  static i32 ContainsIgnoreCase(const u8* data, i32 length, const char* text, i32 textLength);

  // The index (counted among embedded records with the tag; reply first, else the transmit record) of
  // the first record with the tag whose field, as a 32-bit number, equals value. While a record is
  // examined it is attached to target (borrowed); with select the found record is attached once more as
  // target's own copy. A target that found nothing is left empty. -1 when none.
  i32 FindRow(const char* tag, records::QornLibClient* target, u32 fieldId, i32 value, i32 select);
  // The same index, the records examined in a request of the tools' own.
  i32 FindRowIndex(const char* tag, u32 fieldId, i32 value);
  // The same walk; a record counts when its field, as text (at most 7999 characters), passes the text
  // test: code 0 equality, code 8 containment ignoring ASCII case, any other code never. Records
  // without the field are passed over.
  static constexpr i32 kRowTextMax = 7999;
  i32 FindRowByText(const char* tag, records::QornLibClient* target, u32 fieldId, i32 code, const char* text,
                    i32 select);
  // Embedded records of the current client's reply whose tag is tag (every one when tag is null or "").
  i32 CountRows(const char* tag);
  // 1 and the field's data, length and type letter when the path (names separated by single blanks)
  // names a field: a name per named group ('*', its name compared with its case) or per "PACK" row
  // (named by its first field when that is field 120); a name followed by a blank continues inside a
  // row. The result's data points into the current record. 0 (outputs untouched) otherwise.
  i32 FindByPath(const char* path, const u8** data, i32* length, u8* type);

  // ---- Compare and copy ----
  // 1 when the field's first occurrence in the current client and in other (reply first, else the
  // transmit record; absent is an empty value) are the same value; 0 also without a current client.
  i32 SameField(records::QornLibClient* other, u32 fieldId);
  // The first field number (1 or more, neither skip1 nor skip2) of A whose first occurrence is missing
  // from B or is not the same value there, then the first such number only B has; -1 when none.
  static i32 FirstDifference(const u8* a, i32 aLength, const u8* b, i32 bLength, u32 skip1, u32 skip2);
  static i32 FirstDifference(records::QornLibClient* a, records::QornLibClient* b, u32 skip1, u32 skip2);
  // target becomes a record with the current record's tag and every field of it, in order, except the
  // fields of the number (each field's own bytes, named groups kept).
  void CopyRecordWithout(records::QornLibClient* target, u32 fieldId);
  // Every field of the number in the current record (rows are not numbered fields), in order, appended
  // to the target's open record under newId; how many were appended.
  i32 CopyField(u32 fieldId, records::QornLibClient* target, u32 newId);
  // The same for the number of the first named group ('*') whose name (its META item 2) is the name,
  // byte for byte and whole; names longer than kMaxFieldName are never matched. 0 when no group has it.
  static constexpr size_t kMaxFieldName = 199;
  i32 CopyNamedField(const char* name, records::QornLibClient* target, u32 newId);
  // Every row of the current record appended to target's open record as '+' and the row's bytes;
  // target's length words follow. The number appended.
  i32 AppendRows(records::QornLibClient* target);

  // ---- Rows ----
  // Takes the first row of the working copy whose field is the same value: out receives its bytes as its
  // transmit record and the row leaves the working copy. 1, or 0 (out untouched) when no row matches;
  // rows without the field never match.
  i32 TakeRow(u32 fieldId, const foundation::FieldValue& value, records::QornLibClient* out);
  // out becomes an "ARAY" of one row per distinct value of the field, in the order of each value's first
  // row: that row with every later row of the same value merged into it as a change record (flags 0).
  // Rows without the field are left out. The number of groups. The current record is not changed.
  i32 GroupBy(u32 fieldId, records::QornLibClient* out);
  // GroupBy row by row: one value check against the values seen and one merge per later row, as the
  // grouping is defined. GroupBy gives its answer in one pass where the values allow it; this is the
  // measure that pass is tested against.
  i32 GroupByMerging(u32 fieldId, records::QornLibClient* out);
  // 1 when the current record holds a field 30 that is the same value.
  i32 HasGroupValue(const foundation::FieldValue& value);
  // Reorders the rows of the current client by the text of the field (at most 65 characters): the
  // current record's other fields first, in order, then the rows, each time the first remaining row
  // unless a later one's text compares below it. A row with an empty text is only taken while it is the
  // first remaining row, so it stays behind every non-empty text that stood before it.
  void SortByField(u32 fieldId);
  // Reorders the rows of the current client by the field as a date, year to second: order 0 earliest
  // first, 1 latest first, any other value keeps the rows' order (rows without a date read as the zero
  // date). The other fields come first, named groups kept.
  void MergeByDate(u32 fieldId, i32 order);

  // The current client: the caller's, or the working copy once a row was taken.
  records::QornLibClient* Current() const { return current_; }
  // Rows of the current record in order, as record bytes (header included).
  std::vector<std::string> Rows() const;

 private:
  // The current client's transmit record replaced by a copy of record (tag, length word, fields).
  void ReplaceCurrentRecord(const u8* record, size_t size);

  records::QornLibClient* client_;
  records::QornLibClient* current_;
  records::QornLibClient copy_;  // the working copy
};

}  // namespace lw::data
