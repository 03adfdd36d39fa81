// QornLibQueryStepExe: answers a query step locally from a table's reference-data cache file instead of
// asking the data server. It reads the column descriptions at the head of the file and then moves from
// row to row, stopping at each row whose key column equals the step's value.
//
// Cache file layout (a record as the server sent it):
//   tag (4), length (4), then fields in any order up to field 13:
//   '+' "DMEF"   one per column (11 name, 12 type code, 30 maximum, 31 minimum)
//   field 6      4 bytes per column: its length / 4 is the number of values per row
//   field 13 's' the rows back to back, one compact value per column
// The head up to the data of field 13 must lie in the first 2038 bytes and every row must fit in 2345
// bytes; a file outside these limits gives no rows (or no further rows).
//
// The file is outside input: rows are decoded only from the bytes read and end with field 13; a file
// with more than 255 values per row, or a key column outside the row, gives no rows. A key is compared
// as a number only when both the row's value and the step's value are integers; otherwise the texts must
// be equal ("Code=A12" matches only "A12").
//
// The scan decodes only the key value of each row it passes; the values of a matching row are decoded
// when it becomes the current row. After the end, the values are those of the last matching row.
//
// One executor belongs to one recordset and is used on its thread.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/types.h"

namespace lw::foundation {
class FieldValue;
}
namespace lw::records {
class QornLibColumnDef;
}
namespace lw::transport {
class QornLibHost;
}

namespace lw::data {

class QornLibQueryStep;

class QornLibQueryStepExe {
 public:
  static constexpr i32 kMaxColumns = 255;
  static constexpr i32 kHeadSize = 2038;
  static constexpr i32 kRowWindow = 2345;

  QornLibQueryStepExe(i32 environment, transport::QornLibHost* host);
  virtual ~QornLibQueryStepExe();
  QornLibQueryStepExe(const QornLibQueryStepExe&) = delete;
  QornLibQueryStepExe& operator=(const QornLibQueryStepExe&) = delete;

  void SetStep(QornLibQueryStep* step) { step_ = step; }
  // The folder holding the cache files; the current folder by default.
  void SetCacheFolder(const std::string& folder) { folder_ = folder; }

  // Opens the step's cache file and moves to the first matching row; IsEnd tells whether there is one.
  // A step with a global id needs the host and its table's file in place. A step without one takes the
  // table name of its recordset; the table's file is then loaded through the host when it is missing
  // (one "DATR" request, remembered in the host's variable of that name).
  void Open();
  // Opens an already open cache file (taken over) for the step: the head walk and the first row.
  void OpenStream(FILE* stream);
  // Moves to the next matching row.
  void ReadBlock();
  i32 IsEnd() const { return end_; }

  // Value index of the current row into out; an index without a value gives null.
  void GetValue(i32 index, foundation::FieldValue* out) const;
  // 0 unless the step's operator is "="; else 1 when value equals the step's right operand.
  i32 ValueMatches(const foundation::FieldValue* value) const;
  // Appends the column (taken over); its field number becomes its 0-based position.
  void AddColumn(records::QornLibColumnDef* column);

  // The columns read from the file's head, in order (a chain through GetNext).
  records::QornLibColumnDef* GetColumns() const;
  i32 GetColumnCount() const { return columnCount_; }
  i32 GetKeyColumn() const { return keyColumn_; }
  i32 GetEnvironment() const { return environment_; }
  transport::QornLibHost* GetHost() const { return host_; }

 private:
  void End() { end_ = 1; }
  bool ReadHead();
  void ChooseKeyColumn();
  // Rows of one table tend to repeat the codes of their values (an i32, a short text, a double...).
  // When the row at `row` has the codes of the last row measured value by value, at the places they
  // would have given the lengths of this row's texts, it is measured: *next and *key are set without
  // each value's place waiting for the value before it. A code found at its expected place determines
  // its size, so a row of another shape is never taken for this one (it is measured value by value).
  bool MatchesShape(const u8* row, const u8* windowEnd, const u8** next, const u8** key) const;
  // Reads the step's right operand again when it changed since the last row.
  void RefreshOperand();
  // The key probe for the current shape and operand (see keyProbe_).
  void MakeKeyProbe();
  // Makes at least want bytes of the row data available at window_ (fewer at the data's end).
  i32 FillWindow(i32 want);

  i32 environment_;
  transport::QornLibHost* host_;
  QornLibQueryStep* step_ = nullptr;
  std::string folder_;
  FILE* stream_ = nullptr;
  i32 end_ = 1;
  i64 dataOffset_ = 0;
  i64 dataLength_ = 0;
  i64 dataUsed_ = 0;  // row bytes consumed so far
  i32 columnCount_ = 0;
  i32 keyColumn_ = -1;
  std::string operandText_;
  bool operandIsInteger_ = false;
  i32 operandNumber_ = 0;
  std::vector<std::unique_ptr<records::QornLibColumnDef>> columns_;
  std::unique_ptr<foundation::FieldValue> slots_[kMaxColumns];
  // Read-ahead over the row data, so that rows are not each a read and a seek.
  std::vector<u8> buffer_;
  size_t bufferStart_ = 0;  // first unconsumed byte
  size_t bufferEnd_ = 0;
  // The last row measured value by value, as runs of fixed-size values each ended by a value of
  // varying length (the last run by the row's end): each value's code and its place from its run's
  // start; per run, the index of the value that ends it (the column count for the last run) and the
  // run's bytes.
  bool haveShape_ = false;
  u16 shapeOffset_[kMaxColumns] = {};
  u8 shapeCode_[kMaxColumns] = {};
  u8 shapeRunEnd_[kMaxColumns + 1] = {};
  u16 shapeRunBytes_[kMaxColumns + 1] = {};
  // Each run's bytes as masks: 0xFF (and the code) where a code lies, 0 elsewhere; run after run, each
  // followed by 16 zero bytes. A row has at most kRowWindow bytes.
  static constexpr i32 kMaskBytes = kRowWindow + 16 * (kMaxColumns + 1) + 16;
  u16 shapeRunStart_[kMaxColumns + 1] = {};
  u8 shapeMask_[kMaskBytes] = {};
  u8 shapeWant_[kMaskBytes] = {};
  // When the shape's key code is an integer code and the operand an integer: the eight bytes from a
  // row's key, masked with keyMask_, equal keyWant_ exactly when the key's number equals the operand
  // (a mask of 0 with a want of 1: no number of that code can). Rows the probe rules out are passed
  // without their key being decoded.
  bool keyProbe_ = false;
  u64 keyMask_ = 0;
  u64 keyWant_ = 0;
};

}  // namespace lw::data
