// QornLibClientDATC: one named column of a column-wise answer. A "DATC" record holds the column's name
// (field 20, text), all of its values back to back (field 9, 's') and the number of rows (field 7, 'E').
// The recordset keeps one collection per column and asks each for the value of its current row.
//
// Value markers inside field 9 (numbers little-endian):
//   01 u8 | 02 u16 | 04 i32 -> integer      10 double        11 money (i64, 1/10000)   12 OLE date
//   13 / 14 / 15 -> 0, 1, -1                16 nibble decimal 20 u32 length + text     21 null
//   22 u8 length + text                     00, FD null       FF no value (target unchanged)
// A text of length 0 leaves the target as it was. Any other marker decodes nothing and only the marker
// byte is passed.
//
// Field 9 is outside input: a value whose bytes would run past the end of field 9 is not read; the reader
// gives null from there on (the column is exhausted).
//
// Reading rows in order decodes each value once: the cursor only moves forward and the start of the last
// value is kept, so the same row can be read again without a walk. An earlier row restarts the walk.
//
// A collection is used by one thread.
#pragma once

#include <memory>
#include <vector>

#include "foundation/collections/rptr_array.h"
#include "platform/types.h"

namespace lw::foundation {
class FieldValue;
}
namespace lw::records {
class QornLibClient;
}

namespace lw::data {

class QornLibClientDATC {
 public:
  static constexpr i32 kNameSize = 40;  // 39 characters and the NUL

  QornLibClientDATC();
  ~QornLibClientDATC();
  QornLibClientDATC(const QornLibClientDATC&) = delete;
  QornLibClientDATC& operator=(const QornLibClientDATC&) = delete;

  // Takes a copy of the source's record: its reply when it holds bytes, else its first reply set's data,
  // else its transmit record. A record that is not well formed gives a collection without values.
  void Load(records::QornLibClient* source);

  // 1 when name is not null and equals the collection's name ignoring case.
  i32 NameIs(const char* name) const;
  const char* Name() const { return name_; }

  // Decodes the row's value into out; always 1. Rows past the values, and negative rows, give null.
  i32 GetValue(i32 row, foundation::FieldValue* out);
  // Decodes the value at *cursor (inside field 9) into out and moves the cursor past it. 1 when the marker
  // was a known one, else 0.
  i32 DecodeValue(const u8** cursor, foundation::FieldValue* out);

  // Field 7 of the record, 0 when absent.
  i32 RowCount() const;
  i32 ValueDataLength() const { return valueLength_; }
  // Values decoded since the collection was made (every DecodeValue call).
  i64 DecodeCount() const { return decodes_; }

  // Writing: the collection builds its own "DATC" record. The appends do nothing before BeginWrite and
  // after FinishWrite; FinishWrite makes the record readable in place.
  void BeginWrite(const char* name);
  void AppendLong(i32 v);
  void AppendDouble(f64 v);
  void FinishWrite(i32 rowCount);
  // The record the collection reads (null before Load or FinishWrite).
  const u8* Bytes() const { return bytes_; }
  i32 Length() const { return static_cast<i32>(end_ - bytes_); }

 private:
  void Attach(const u8* bytes, i32 length);
  void ResetReading();
  void Append(const u8* data, i32 length);

  std::vector<u8> owned_;
  const u8* bytes_ = nullptr;
  const u8* end_ = nullptr;
  const u8* valueData_ = nullptr;
  i32 valueLength_ = 0;
  const u8* cursor_ = nullptr;
  i32 cursorRow_ = -1;
  const u8* lastValue_ = nullptr;
  i32 lastRow_ = -1;
  char name_[kNameSize] = {};
  std::unique_ptr<records::QornLibClient> writer_;
  i32 openLengthOffset_ = 0;
  bool writing_ = false;
  i64 decodes_ = 0;
};

// The recordset's column collections; SetOwnsElements makes it delete them.
using DatcArray = foundation::RPtrArray<QornLibClientDATC*>;

}  // namespace lw::data
