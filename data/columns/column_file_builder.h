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
// Interleaved layout (after SetIndexBuffer): the caller's bytes written so far, then an index area (the
// caller's index buffer), then full 8192-byte blocks of any column in the order they fill; when the index
// area is full a further one of the same size follows the blocks written so far. Index entries are 2-byte
// big-endian column numbers, the first at (start + 1) & ~1 of the first area, ended by FF FF. After the
// last block, for every column with bytes left in its block: i32 column, i32 count, the bytes. Values of
// any length go through the blocks, in pieces where they do not fit.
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

  // Interleaved layout: the caller's index buffer of size bytes (kept alive by the caller until Finish)
  // is written at the output's position as the first index area. A buffer too small for one entry puts
  // the builder in its error state.
  void SetIndexBuffer(u8* buffer, i32 size, i32 start);
  // Interleaved layout: the column's whole block (whatever its fill) goes out as a block.
  void FlushBlock(i32 column);
  // Bytes waiting in the column's block (interleaved layout).
  i32 GetBytesUsed(i32 column) const;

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
  bool AssembleInterleaved();
  void Abandon();
  void EmitBlock(Column& column, i32 index);
  bool FlushIndex();
  bool WriteAt(i64 offset, const void* data, size_t n);
  bool WriteAtEnd(const void* data, size_t n);

  std::string tempFolder_;
  std::string outputName_;
  FILE* output_ = nullptr;
  i32 rows_ = 0;
  bool failed_ = false;
  std::vector<std::unique_ptr<Column>> columns_;
  // Interleaved layout.
  u8* index_ = nullptr;
  i32 indexSize_ = 0;
  i32 indexPos_ = 0;
  i64 indexArea_ = 0;
};

}  // namespace lw::data
