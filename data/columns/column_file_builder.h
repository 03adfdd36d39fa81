// QornLibFileDATC_MultipleBuilder: writes a column-wise data file in the plain layout. The caller declares
// the columns, each with a descriptor record, then appends values column by column; each column's
// encoded values go to a temporary file of their own, and Finish assembles one "ARAY" record:
//   "ARAY", u32 length = 8 + 13 x columns + sum(descriptor length + data size)
//   per column: '+', the descriptor record (with 18 'E' = 8192, 7 'E' = row count and the head of field 9,
//   's' with the data size, its length word counting the data that follows), then the column's bytes.
// Each column is then exactly a "DATC" record the recordset's column collections read.
//
// Temporary files are created exclusively (never an existing file or link), readable only by the owner,
// and removed by the destructor. A column whose temporary file could not be made puts the builder in an
// error state: Finish then refuses and removes the output rather than write a file whose lengths lie.
//
// One builder is used by one thread.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/types.h"

namespace lw::foundation {
struct Variant;
}
namespace lw::records {
class QornLibClient;
}

namespace lw::data {

class QornLibFileDATC_MultipleBuilder {
 public:
  static constexpr u32 kBlockSize = 8192;
  static constexpr size_t kCopyBufferSize = 10485760;

  QornLibFileDATC_MultipleBuilder();
  virtual ~QornLibFileDATC_MultipleBuilder();
  QornLibFileDATC_MultipleBuilder(const QornLibFileDATC_MultipleBuilder&) = delete;
  QornLibFileDATC_MultipleBuilder& operator=(const QornLibFileDATC_MultipleBuilder&) = delete;

  // The folder for the temporary files; the current folder by default.
  void SetTempFolder(const std::string& folder) { tempFolder_ = folder; }

  // Opens the output emptied for reading and writing; null when it could not be opened.
  FILE* OpenOutput(const char* fileName);
  // Writes the request's record (when longer than its 8-byte header) at the output's position.
  void WriteHeader(records::QornLibClient* request);
  // Takes the descriptor request (its open record gets 18 = 8192) and makes the column's temporary file.
  // The column's index, or -1 (and the builder's error state) when its temporary file could not be made.
  i32 AddColumn(records::QornLibClient* descriptor);

  // Values for a column; a value for column 0 counts a row. A column without a temporary file takes none.
  void AddValue(i32 column, const foundation::Variant& value);
  void AddText(i32 column, const char* text, i32 length);
  void AddLong(i32 column, i32 value);
  void WriteColumnBytes(i32 column, const u8* data, i32 length);

  // Assembles and closes the output. False, with the output removed, when a column had no temporary file,
  // a write failed or the record would pass 2^31 - 1 bytes; false without an output.
  bool Finish();

  i32 GetRowCount() const { return rows_; }
  i32 GetColumnCount() const { return static_cast<i32>(columns_.size()); }
  bool HasFailed() const { return failed_; }

 private:
  struct Column;
  void Append(i32 column, const std::vector<u8>& bytes, bool countsRow);
  bool Assemble();
  void Abandon();

  std::string tempFolder_;
  std::string outputName_;
  FILE* output_ = nullptr;
  i32 rows_ = 0;
  bool failed_ = false;
  std::vector<std::unique_ptr<Column>> columns_;
};

}  // namespace lw::data
