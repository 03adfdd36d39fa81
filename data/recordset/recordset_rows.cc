// Reading the current row: values by column index and name, the typed getters built on them, and the
// row written as a record ("ROWP" named fields, or a "DATS" record named through definitions).
#include <strings.h>

#include <cstring>

#include "data/executor/qorn_lib_query_step_exe.h"
#include "data/recordset/qorn_lib_recordset.h"
#include "foundation/values/field_value.h"
#include "records/client/qorn_lib_column_def.h"
#include "records/client/qorn_lib_reply_set.h"
#include "records/client/record_holder.h"

namespace lw::data {

using foundation::FieldValue;
using records::QornLibClient;

namespace {

// Column i is written as field 18000 + i, so column 2 becomes 18002.
constexpr u32 kRowFieldBase = 18000;
constexpr u32 kDefinitionNameField = 163;
constexpr u32 kDefinitionNumberField = 10;
constexpr i32 kDefinitionTextSize = 300;

}  // namespace

// Values set during an edit or insert hide those of the answer. In insert and delete mode the
// answer is not consulted, and a column without a set value leaves *out exactly as the caller
// passed it.
void QornLibRecordset::GetValue(i32 column, FieldValue* out) {
  if (!out) return;
  if (changeMode_ == ChangeMode::kEdit || changeMode_ == ChangeMode::kInsert) {
    if (!values_.Empty()) {
      // values_ is searched by name, so the index is turned into one first. A column without a
      // name falls through to the answer.
      char name[kColumnNameSize];
      if (ColumnName(column, name) && name[0]) {
        if (const FieldValue* v = values_.Find(name)) {
          out->Assign(*v);
          return;
        }
      }
    }
  }
  if (changeMode_ == ChangeMode::kInsert || changeMode_ == ChangeMode::kDelete) return;
  ReadAnswerValue(column, out);
}

// Picks the source in a fixed order: the executor for step files, then collections, then reply
// sets.
void QornLibRecordset::ReadAnswerValue(i32 column, FieldValue* out) {
  if (mode_ == kStepFile) {
    if (executor_) executor_->GetValue(column, out);
    return;
  }
  if (collections_.GetSize() > 0) {
    // An index out of range sets null here, whereas the reply set branch below leaves *out
    // untouched. Callers that need a defined result must set null themselves, as GetValueByName
    // does.
    if (column < 0 || column >= collections_.GetSize()) {
      out->SetNull();
      return;
    }
    collections_.GetAt(column)->GetValue(row_, out);
    return;
  }
  if (column < 0 || column >= request_.GetReplySetCount() || row_ < 0) return;
  records::QornLibReplySet* set = request_.GetReplySet(column);
  if (!set) return;
  // The set's cursor stands on the current row after stepping; an unplaced one is placed on it.
  set->GetColumnValue(row_, out);
}

// The definition's field id is used directly as the column index.
void QornLibRecordset::GetValueForColumn(const records::QornLibColumnDef* column, FieldValue* out) {
  if (column) GetValue(column->GetFieldId(), out);
}

void QornLibRecordset::GetValueByName(const char* name, FieldValue* out) {
  if (!out) return;
  // Set to null first, so an unknown name yields null rather than an old value; GetLong then
  // converts that to 0.
  out->SetNull();
  const i32 index = ColumnIndex(name);
  if (index >= 0) GetValue(index, out);
}

void QornLibRecordset::GetValueByNames(const char* name, const char* second, FieldValue* out) {
  if (!out) return;
  out->SetNull();
  i32 index = ColumnIndex(name);
  // The second name is tried when the first finds no column, not when the first column's value is
  // null.
  if (index < 0) index = ColumnIndex(second);
  if (index >= 0) GetValue(index, out);
}

void QornLibRecordset::ReadNamed(const char* name, FieldValue* out) { GetValueByName(name, out); }

void QornLibRecordset::GetText(const char* name, char* buffer, i32 size) {
  // With no room for even the terminator nothing is written, and no fetch or lookup takes place.
  if (!buffer || size < 1) return;
  FieldValue v;
  ReadNamed(name, &v);
  v.ToText(buffer, size);
}

void QornLibRecordset::GetText(i32 index, char* buffer, i32 size) {
  if (!buffer || size < 1) return;
  FieldValue v;
  GetValue(index, &v);
  v.ToText(buffer, size);
}

i32 QornLibRecordset::GetLong(const char* name) {
  FieldValue v;
  ReadNamed(name, &v);
  return v.GetLong();
}

i32 QornLibRecordset::GetLong(const char* name, const char* second) {
  FieldValue v;
  GetValueByNames(name, second, &v);
  return v.GetLong();
}

i32 QornLibRecordset::GetLong(i32 index) {
  FieldValue v;
  GetValue(index, &v);
  return v.GetLong();
}

f64 QornLibRecordset::GetDouble(const char* name) {
  FieldValue v;
  ReadNamed(name, &v);
  return v.GetDouble();
}

f64 QornLibRecordset::GetDouble(i32 index) {
  FieldValue v;
  GetValue(index, &v);
  return v.GetDouble();
}

namespace {

// Converts by way of text, so a REAL 2.5 is parsed from its written form. The 40 bytes include the
// terminator.
foundation::RDecimal64 DecimalOf(FieldValue* v) {
  char text[40] = {};
  v->ToText(text, sizeof text);
  foundation::RDecimal64 d;
  d.Parse(text);
  return d;
}

// A value that cannot be converted, such as the null of a missing column, gives the all-zero date
// instead of an error.
foundation::RDateTime DateTimeOf(FieldValue* v) {
  foundation::SystemTime zero{};
  if (!v->ConvertToSystemTime()) return foundation::RDateTime(zero);
  return foundation::RDateTime(v->GetSystemTime());
}

}  // namespace

foundation::RDecimal64 QornLibRecordset::GetDecimal(const char* name) {
  FieldValue v;
  ReadNamed(name, &v);
  return DecimalOf(&v);
}

foundation::RDecimal64 QornLibRecordset::GetDecimal(i32 index) {
  FieldValue v;
  GetValue(index, &v);
  return DecimalOf(&v);
}

foundation::RString QornLibRecordset::GetString(const char* name) {
  FieldValue v;
  ReadNamed(name, &v);
  foundation::RString s;
  s.AssignValue(v);
  return s;
}

foundation::RString QornLibRecordset::GetString(i32 index) {
  FieldValue v;
  GetValue(index, &v);
  foundation::RString s;
  s.AssignValue(v);
  return s;
}

foundation::RDateTime QornLibRecordset::GetDateTime(const char* name) {
  FieldValue v;
  ReadNamed(name, &v);
  return DateTimeOf(&v);
}

foundation::RDateTime QornLibRecordset::GetDateTime(i32 index) {
  FieldValue v;
  GetValue(index, &v);
  return DateTimeOf(&v);
}

// A null record is not refused: theirs then stays a fresh FieldValue and is compared like any
// other.
i32 QornLibRecordset::ColumnEquals(const char* name, QornLibClient* other, i32 field) {
  FieldValue theirs;
  if (other) other->GetFieldValue(static_cast<u32>(field), &theirs, 0);
  FieldValue ours;
  GetValueByName(name, &ours);
  return theirs.Equals(ours) ? 1 : 0;
}

void QornLibRecordset::WriteRowRecord(QornLibClient* request) {
  if (!request) return;
  // The tag is started just for an empty request, so a caller may begin a record of its own and
  // have the row's fields appended to it.
  if (request->GetTxLength() == 0) request->StartRecord("ROWP");
  const i32 columns = ColumnCount();
  for (i32 i = 0; i < columns; ++i) {
    char name[kColumnNameSize];
    ColumnName(i, name);
    FieldValue v;
    GetValue(i, &v);
    request->AddNamedValue(kRowFieldBase + static_cast<u32>(i), name, &v);
  }
}

// Each column takes one of three ways: written under the number and name of its matching "DMEF"
// definition, left out, or embedded as a "TMPF" record. Flag 1 gives the "TMPF" fields names, flag
// 2 drops columns without a usable definition, and flag 4 lets a definition hide its column.
void QornLibRecordset::RowToDatsRecord(records::QornLibClientRecord* out, QornLibClient* definitions, i32 nameField,
                                       i32 flags) {
  if (!out) return;
  QornLibClient dats;
  dats.StartRecord("DATS");
  const i32 columns = ColumnCount();
  for (i32 i = 0; i < columns; ++i) {
    char name[kColumnNameSize];
    ColumnName(i, name);
    FieldValue v;
    GetValue(i, &v);
    bool done = false;
    // Without definitions, or with a name field below 1, the search is skipped and the column
    // counts as unmatched.
    if (definitions && nameField >= 1) {
      for (i32 k = 0; !done; ++k) {
        QornLibClient dmef;
        if (!definitions->GetSubRecord("DMEF", k, &dmef, 0)) break;
        char defined[kDefinitionTextSize];
        // Names are compared without regard to case. A definition without the name field is passed
        // over and the search goes on.
        if (!dmef.GetText(kDefinitionNameField, defined, sizeof defined, 1) || strcasecmp(defined, name) != 0) continue;
        i32 shown = 1;
        // The field after the name field tells whether the column is shown: with nameField 20 it
        // is field 21. Just a present 0 hides the column; a missing field leaves shown at 1.
        if ((flags & 4) && dmef.GetLong(static_cast<u32>(nameField + 1), &shown, 0) && shown == 0) {
          done = true;  // left out
          break;
        }
        i32 number = 0;
        char fieldName[kDefinitionTextSize];
        // A match lacking a positive number or a name does not end the search. If no later
        // definition fits, the column is treated as unmatched.
        if (dmef.GetLong(kDefinitionNumberField, &number, 0) && number > 0 &&
            dmef.GetText(static_cast<u32>(nameField), fieldName, sizeof fieldName, 0)) {
          dats.AddNamedValue(static_cast<u32>(number), fieldName, &v);
          done = true;
        }
      }
    }
    // Hidden columns leave here as well, because done was set for them; otherwise they would come
    // back as "TMPF" records.
    if (done || (flags & 2)) continue;
    QornLibClient field;
    field.StartRecord("TMPF");
    if (flags & 1) {
      field.AddNamedCString(100, "Name", name);
      field.AddNamedValue(101, "Value", &v);
    } else {
      field.AddString(100, reinterpret_cast<const u8*>(name), static_cast<i32>(std::strlen(name)));
      field.AddValue(101, &v);
    }
    // Each unmatched column gets a record of its own, so fields 100 and 101 can repeat from column
    // to column without mixing.
    dats.EmbedRecord(&field);
  }
  out->SetFromClient(&dats);
}

}  // namespace lw::data
