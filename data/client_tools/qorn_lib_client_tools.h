// QornLibClientTools: tools over the rows of one record. The record is the transmit data of a client
// (header included); a row is an embedded '+' record among its fields.
//
// The tools read the caller's client until a tool changes rows (TakeRow, GroupBy, the sorts): from then
// on they work on a copy of their own, so the caller's client is never changed. Every walk goes through
// the bounded field reader, so damaged bytes end a walk instead of being read past.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/values/field_value.h"
#include "platform/types.h"
#include "records/client/qorn_lib_client.h"

namespace lw::data {

class QornLibClientTools {
 public:
  explicit QornLibClientTools(records::QornLibClient* client) : client_(client) {}

  // ---- Search and find ----
  // Whether some field (through '!' and '+' records) holds the text: texts by lowered containment, 'E'
  // and 'i' numbers by the number an all-digit text reads as, 'y' dates by year (or a decimal prefix of
  // it), day, or month name (at least 3 letters). The text is lowered and cut to 87 characters.
  i32 Search(const char* text);
  static i32 ContainsIgnoreCase(const char* haystack, const char* needle);
  // The first row whose field reads as the 32-bit number (row, when given, receives it); 1 or 0.
  i32 FindRow(u32 fieldId, i32 value, records::QornLibClient* row);
  // Its index among the rows, or -1.
  i32 FindRowIndex(u32 fieldId, i32 value);
  // The index of the first row whose field's text (at most 7999 characters) passes the text test: code 8
  // "like" ignoring case, any other code equality. row, when given, receives it. -1 when none.
  i32 FindRowByText(u32 fieldId, const char* text, i32 code, records::QornLibClient* row);
  // The value at a path of blank-separated field names (whole names, case ignored) through named groups
  // holding '!' or '+' records, passing through "PACK" rows; 1 found, 0 not.
  i32 FindByPath(const char* path, foundation::FieldValue* out);
  // Rows embedded in the reply (the only tool that reads the reply); tag null or "" counts every record.
  static i32 CountRows(records::QornLibClient* client, const char* tag);

  // ---- Compare ----
  // The first field number, outside the two skipped, whose fields differ between the two records (each
  // record's k-th field of a number is compared with the other's k-th), A's fields first, then fields
  // only B has; -1 when none differ.
  static i32 FirstDifference(const u8* a, i32 aLength, const u8* b, i32 bLength, u32 skip1, u32 skip2);
  static i32 FirstDifference(const records::QornLibClient* a, const records::QornLibClient* b, u32 skip1,
                             u32 skip2);

  // 1 when the first fields of the number are the same bytes in both records (or both lack it).
  static i32 SameField(const records::QornLibClient* a, const records::QornLibClient* b, u32 fieldId);
  // target becomes source's record without its fields of the number.
  static void CopyRecordWithout(const records::QornLibClient* source, records::QornLibClient* target, u32 fieldId);
  // Every field of the number in the record the tools read (rows are not numbered fields), in order,
  // appended to the target's open record under newId; how many were appended.
  i32 CopyField(u32 fieldId, records::QornLibClient* target, u32 newId);
  // The same for the number of the first named group ('*') whose name (its META item 2) is the name,
  // byte for byte and whole; names longer than kMaxFieldName are never matched. 0 when no group has it.
  static constexpr size_t kMaxFieldName = 199;
  i32 CopyNamedField(const char* name, records::QornLibClient* target, u32 newId);

  // ---- Rows ----
  // other's rows appended after the tools' rows; the number appended.
  i32 AppendRows(const records::QornLibClient* other);
  // Takes the first row whose field reads as the number out of the tools' copy: row receives it. 1, or 0.
  i32 TakeRow(u32 fieldId, i32 value, records::QornLibClient* row);
  // Rows in order, as record bytes (header included).
  std::vector<std::string> Rows() const;
  // Rows with the same text of the field are merged into the first (change-record merge, flags 0);
  // the number of groups. Rows without the field group under the empty text.
  i32 GroupBy(u32 fieldId);
  // GroupBy through one change-record merge per later row: the road every group took before the single
  // pass was written, kept as the measure the single pass is tested against. Same answer, same rows.
  i32 GroupByMerging(u32 fieldId);
  i32 HasGroupValue(const char* text) const;
  // Stable sort by the field's text (rows without it, or with an empty text, first).
  void SortByField(u32 fieldId);

  // Stable sort by the 'y' date of the field, year to second: order 0 earliest first, 1 latest first
  // (rows without a date first with 0, last with 1); any other order keeps the rows as they are.
  void MergeByDate(u32 fieldId, i32 order);

  // The record the tools read now: the caller's client, or their own copy once rows changed.
  const records::QornLibClient* Current() const { return copied_ ? &copy_ : client_; }

 private:
  void EnsureCopy();
  // The rows as views into the record the tools read now (valid until the tools change rows).
  std::vector<std::string_view> RowViews() const;
  void RebuildWith(const std::vector<std::string_view>& rows);
  void RebuildWith(const std::vector<std::string>& rows);
  // The record the tools read now, taken apart in one walk: its tag and every field that is not a row
  // (their own bytes, behind a length word still to be set) in head, its rows as views into it.
  void Split(std::string* head, std::vector<std::string_view>* rows) const;
  // head, rows appended, becomes the tools' copy (its length word set); the current record may be read
  // until then.
  void Install(std::string* rebuilt);

  // Seen values: equal texts are looked up without building a string for each row.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using GroupValues = std::unordered_map<std::string, u32, TextHash, std::equal_to<>>;

  records::QornLibClient* client_;
  records::QornLibClient copy_;
  bool copied_ = false;
  GroupValues groupValues_;  // the values GroupBy saw, each with the index of its group
};

}  // namespace lw::data
