/*
 * Builds a column file from values that arrive column by column, in one of two layouts, chosen by
 * whether an index buffer is set. In the plain one each column gathers in its own temporary stream
 * until Finish measures them all, writes the outer head and copies each stream behind its
 * descriptor. In the interleaved one values fill a block per column; a full block goes straight to
 * the output and an entry naming its column to the index buffer. Both share one failure flag,
 * which makes Finish delete the file. Open the output first, then set any index buffer, then add
 * values.
 */
#include "data/columns/column_file_builder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstring>
#include <ctime>

#include "data/columns/column_block_layout.h"
#include "data/columns/column_value_encoding.h"
#include "foundation/encoding/little_endian.h"
#include "foundation/system/rsplatform.h"
#include "platform/clock.h"
#include "platform/own_file.h"
#include "records/client/qorn_lib_client.h"
#include "records/codec/field_head.h"

namespace lw::data {

using records::QornLibClient;

namespace {

constexpr u32 kBlockSizeField = 18;
constexpr u32 kRowCountField = 7;
constexpr u32 kColumnBytesField = 9;
// Stands for bytes that Assemble has not yet appended when it adds up the sizes: with a 40-byte
// descriptor and 100 bytes of data the file takes 8 + 13 + 40 + 100 = 161 bytes. A change to the
// fields written there must change this number too, or the outer length word is off.
constexpr u32 kPerColumnBytes = 13;  // '+', field 7 (6 bytes) and the head of field 9 (6 bytes)

std::atomic<u32> g_columnCounter{0};

u32 MonotonicMilliseconds() { return plat::TickCountMs(); }

// A new file of the name that did not exist before, owner-only; null when it could not be made.
FILE* CreateTemporary(const std::string& path) {
  const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, "w+b");
  if (!f) {
    close(fd);
    // A null return gives the caller no file to remember, so the name just created is removed
    // here.
    unlink(path.c_str());
  }
  return f;
}

}  // namespace

// One column's state for both layouts. The plain one gathers values in stream, the interleaved one
// in block and used, yet the stream must exist in both, because it marks a column as able to take
// values.
struct QornLibFileDATC_MultipleBuilder::Column {
  std::unique_ptr<QornLibClient> descriptor;
  std::string tempName;
  FILE* stream = nullptr;
  bool writeFailed = false;
  std::vector<u8> block;  // interleaved layout
  i32 used = 0;

  ~Column() {
    if (stream) std::fclose(stream);
    // tempName is set only after the exclusive create succeeded, so a file that already held the
    // name is left alone.
    if (!tempName.empty()) unlink(tempName.c_str());
  }
};

QornLibFileDATC_MultipleBuilder::QornLibFileDATC_MultipleBuilder() = default;

QornLibFileDATC_MultipleBuilder::~QornLibFileDATC_MultipleBuilder() {
  // The output belongs to Finish; one never finished is closed as it stands.
  if (output_) std::fclose(output_);
}

FILE* QornLibFileDATC_MultipleBuilder::OpenOutput(const char* fileName) {
  if (!fileName || !*fileName) return nullptr;
  // A second call closes the earlier output as it stands, neither assembled nor removed.
  if (output_) std::fclose(output_);
  outputName_ = fileName;
  output_ = nullptr;
  // Emptied only once it is known to be a regular file of ours that no link led to.
  plat::UniqueFd fd;
  plat::OwnFileOptions options;
  options.read = true;
  if (!plat::OpenOwnFile(fileName, plat::OwnFileOpen::kReplace, &fd, options).ok()) return nullptr;
  output_ = fdopen(fd.Get(), "w+b");
  // Released only after fdopen succeeded: before that fd must still close the descriptor, and
  // after it two owners would close it twice.
  if (output_) (void)fd.Release();  // the stream owns it now
  return output_;
}

void QornLibFileDATC_MultipleBuilder::WriteHeader(QornLibClient* request) {
  if (!request || request->GetTxLength() <= 8 || !output_) return;
  if (std::fwrite(request->GetTxBuffer(), 1, static_cast<size_t>(request->GetTxLength()), output_) !=
      static_cast<size_t>(request->GetTxLength())) {
    failed_ = true;
  }
}

i32 QornLibFileDATC_MultipleBuilder::AddColumn(QornLibClient* descriptor) {
  auto column = std::make_unique<Column>();
  column->descriptor.reset(descriptor);
  // Added now so that GetTxLength already counts it when Assemble sums the sizes.
  if (descriptor) descriptor->AddLong(kBlockSizeField, kBlockSize);
  char name[96];
  std::snprintf(name, sizeof name, "temp_%" PRId32 "_%" PRIu32 "_%" PRIu32 "_%" PRIu32 ".tmp",
                static_cast<i32>(gettid()), MonotonicMilliseconds(), foundation::RSPlatform::Random32(),
                g_columnCounter.fetch_add(1) + 1);
  const std::string path = tempFolder_.empty() ? std::string(name) : tempFolder_ + "/" + name;
  column->stream = descriptor ? CreateTemporary(path) : nullptr;
  if (column->stream) column->tempName = path;
  const bool ok = column->stream != nullptr;
  if (!ok) failed_ = true;
  // Kept even after a failure, so that a later column's index still equals its position; values
  // for the failed slot are dropped for want of a stream.
  columns_.push_back(std::move(column));
  return ok ? static_cast<i32>(columns_.size()) - 1 : -1;
}

void QornLibFileDATC_MultipleBuilder::Append(i32 column, const std::vector<u8>& bytes, bool countsRow) {
  if (column < 0 || column >= GetColumnCount() || !columns_[column]->stream) return;
  // The count is right only if every row gives column 0 a value. Bytes passed straight to
  // WriteColumnBytes are not counted.
  if (countsRow && column == 0) ++rows_;
  WriteColumnBytes(column, bytes.data(), static_cast<i32>(bytes.size()));
}

void QornLibFileDATC_MultipleBuilder::AddValue(i32 column, const foundation::Variant& value) {
  std::vector<u8> bytes;
  EncodeColumnVariant(value, &bytes);
  Append(column, bytes, true);
}

void QornLibFileDATC_MultipleBuilder::AddText(i32 column, const char* text, i32 length) {
  std::vector<u8> bytes;
  // A negative length is taken as empty text, which still counts as a value.
  EncodeColumnText(text, length > 0 ? static_cast<size_t>(length) : 0, &bytes);
  Append(column, bytes, true);
}

void QornLibFileDATC_MultipleBuilder::AddLong(i32 column, i32 value) {
  std::vector<u8> bytes;
  EncodeColumnLong(value, &bytes);
  Append(column, bytes, true);
}

void QornLibFileDATC_MultipleBuilder::WriteColumnBytes(i32 column, const u8* data, i32 length) {
  if (column < 0 || column >= GetColumnCount() || !data || length <= 0) return;
  Column& c = *columns_[column];
  if (!c.stream) return;
  if (index_) {
    // Every value goes through the blocks, a long one in pieces: nothing waits in a stream Finish would
    // not copy.
    if (c.block.empty()) c.block.resize(kBlockSize);
    // used is below 8192 at the top of each pass, because a full block goes out at once, so take
    // is at least 1 and the loop ends. With used at 8190, five bytes split into two that complete
    // the block and three that open the next.
    while (length > 0) {
      const i32 take = std::min<i32>(length, static_cast<i32>(kBlockSize) - c.used);
      std::memcpy(c.block.data() + c.used, data, static_cast<size_t>(take));
      c.used += take;
      data += take;
      length -= take;
      if (c.used == static_cast<i32>(kBlockSize)) EmitBlock(c, column);
    }
    return;
  }
  if (std::fwrite(data, 1, static_cast<size_t>(length), c.stream) != static_cast<size_t>(length)) {
    c.writeFailed = true;
  }
}

bool QornLibFileDATC_MultipleBuilder::WriteAt(i64 offset, const void* data, size_t n) {
  if (fseeko(output_, static_cast<off_t>(offset), SEEK_SET) != 0) return false;
  return std::fwrite(data, 1, n, output_) == n;
}

bool QornLibFileDATC_MultipleBuilder::WriteAtEnd(const void* data, size_t n) {
  // The last write may have been an index area in the middle of the file, so the position cannot
  // be relied on.
  if (fseeko(output_, 0, SEEK_END) != 0) return false;
  return std::fwrite(data, 1, n, output_) == n;
}

void QornLibFileDATC_MultipleBuilder::SetIndexBuffer(u8* buffer, i32 size, i32 start) {
  if (!output_ || !buffer || size < 2) {
    failed_ = true;
    return;
  }
  index_ = buffer;
  indexSize_ = size;
  // Rounds up to an even position: 1 and 2 both give 2, 3 gives 4. A position equal to size is
  // accepted; EmitBlock then opens a new area before its first entry.
  indexPos_ = (start + 1) & ~1;
  if (indexPos_ < 0 || indexPos_ > size) indexPos_ = 0;
  const off_t at = ftello(output_);
  indexArea_ = at < 0 ? 0 : at;
  // Written before it has entries, to reserve its place: blocks go to the end of the file and must
  // land behind it.
  if (!WriteAt(indexArea_, index_, static_cast<size_t>(indexSize_))) failed_ = true;
}

bool QornLibFileDATC_MultipleBuilder::FlushIndex() {
  // The entries must reach the file before the buffer is cleared, since the same buffer then
  // serves the next area, which is reserved with zeros at the end of the file.
  if (!WriteAt(indexArea_, index_, static_cast<size_t>(indexSize_))) return false;
  std::memset(index_, 0, static_cast<size_t>(indexSize_));
  indexPos_ = 0;
  if (fseeko(output_, 0, SEEK_END) != 0) return false;
  const off_t at = ftello(output_);
  if (at < 0) return false;
  indexArea_ = at;
  return std::fwrite(index_, 1, static_cast<size_t>(indexSize_), output_) == static_cast<size_t>(indexSize_);
}

void QornLibFileDATC_MultipleBuilder::EmitBlock(Column& c, i32 index) {
  if (indexPos_ + 2 > indexSize_ && !FlushIndex()) failed_ = true;
  // High byte first: column 258 is stored as 01 02.
  index_[indexPos_++] = static_cast<u8>(index >> 8);
  index_[indexPos_++] = static_cast<u8>(index);
  // A block goes out at full size whatever its fill, and its index entry carries no count; only
  // the tails written by AssembleInterleaved have one.
  if (!WriteAtEnd(c.block.data(), kBlockSize)) failed_ = true;
  c.used = 0;
  // Opening the next area now puts it directly behind the block that filled this one, even if it
  // will hold nothing but the end mark.
  if (indexPos_ + 2 > indexSize_ && !FlushIndex()) failed_ = true;
}

void QornLibFileDATC_MultipleBuilder::FlushBlock(i32 column) {
  if (!index_ || column < 0 || column >= GetColumnCount() || !columns_[column]->stream) return;
  Column& c = *columns_[column];
  if (c.block.empty()) c.block.resize(kBlockSize);
  EmitBlock(c, column);
}

i32 QornLibFileDATC_MultipleBuilder::GetBytesUsed(i32 column) const {
  if (column < 0 || column >= GetColumnCount()) return 0;
  return columns_[column]->used;
}

bool QornLibFileDATC_MultipleBuilder::AssembleInterleaved() {
  // Needed when the start position left no room for an entry and no block has gone out since.
  if (indexPos_ + 2 > indexSize_ && !FlushIndex()) return false;
  index_[indexPos_++] = 0xFF;
  index_[indexPos_++] = 0xFF;
  for (size_t i = 0; i < columns_.size(); ++i) {
    const Column& c = *columns_[i];
    if (c.used <= 0) continue;
    u8 head[kBlockHeadBytes];
    foundation::StoreU32(head + kBlockColumnAt, static_cast<u32>(i));
    foundation::StoreU32(head + kBlockLengthAt, static_cast<u32>(c.used));
    if (!WriteAtEnd(head, kBlockHeadBytes) || !WriteAtEnd(c.block.data(), static_cast<size_t>(c.used))) return false;
  }
  // Until now the file holds only the reserved form of the current area; this stores its entries
  // and the end mark.
  if (!WriteAt(indexArea_, index_, static_cast<size_t>(indexSize_))) return false;
  return fseeko(output_, 0, SEEK_END) == 0;
}

bool QornLibFileDATC_MultipleBuilder::Finish() {
  if (!output_) return false;
  const bool ok = !failed_ && (index_ ? AssembleInterleaved() : Assemble());
  // fclose stands first so that it runs on both outcomes, and its result counts because buffered
  // bytes may reach the file only then.
  if (std::fclose(output_) != 0 || !ok) {
    output_ = nullptr;
    Abandon();
    return false;
  }
  output_ = nullptr;
  return true;
}

void QornLibFileDATC_MultipleBuilder::Abandon() {
  if (!outputName_.empty()) unlink(outputName_.c_str());
}

bool QornLibFileDATC_MultipleBuilder::Assemble() {
  // Sizes first: the record's length word comes before everything it counts.
  std::vector<i64> sizes;
  i64 total = 8;
  for (const auto& c : columns_) {
    if (!c->stream || c->writeFailed || std::fflush(c->stream) != 0) return false;
    // Values are only appended, so the position after the flush is the column's size.
    const off_t size = ftello(c->stream);
    if (size < 0) return false;
    sizes.push_back(size);
    total += kPerColumnBytes + c->descriptor->GetTxLength() + size;
    // Checked before the first output byte is written; it also keeps the 32-bit lengths below in
    // range.
    if (total > INT32_MAX) return false;
  }
  u8 head[8] = {'A', 'R', 'A', 'Y'};
  records::wire::StoreRecordLength(head, static_cast<u32>(total));
  if (std::fwrite(head, 1, 8, output_) != 8) return false;

  std::vector<u8> copy;
  for (size_t i = 0; i < columns_.size(); ++i) {
    Column& c = *columns_[i];
    QornLibClient& d = *c.descriptor;
    const u8 plus = '+';
    if (std::fwrite(&plus, 1, 1, output_) != 1) return false;
    // These two fields must come last in the descriptor, because the data copied behind the head
    // of field 9 is read as that field's content.
    d.AddLong(kRowCountField, static_cast<u32>(rows_));
    u8 field9[records::wire::kMaxTextHead];
    d.AppendRaw(field9, records::wire::WriteTextHead(field9, kColumnBytesField, static_cast<u32>(sizes[i])));
    const i32 recordLength = d.GetTxLength();
    // The word at 4 is the record's length and must include data that never enters d's buffer: a
    // 52-byte record with 100 bytes of data gets 152.
    if (d.PatchTxWord(4, static_cast<u32>(recordLength + sizes[i])) != 4) return false;
    if (std::fwrite(d.GetTxBuffer(), 1, static_cast<size_t>(recordLength), output_) !=
        static_cast<size_t>(recordLength)) {
      return false;
    }
    // A stream last written to must be repositioned before it may be read.
    if (std::fseek(c.stream, 0, SEEK_SET) != 0) return false;
    // Sized to the first column when that is small; a later column that does not fit grows it to
    // the full size.
    if (copy.empty()) copy.resize(sizes[i] < static_cast<i64>(kCopyBufferSize) && sizes[i] > 0
                                      ? static_cast<size_t>(sizes[i])
                                      : kCopyBufferSize);
    for (i64 left = sizes[i]; left > 0;) {
      if (copy.size() < kCopyBufferSize && static_cast<i64>(copy.size()) < left) copy.resize(kCopyBufferSize);
      const size_t want = static_cast<size_t>(left < static_cast<i64>(copy.size()) ? left : copy.size());
      if (std::fread(copy.data(), 1, want, c.stream) != want) return false;
      if (std::fwrite(copy.data(), 1, want, output_) != want) return false;
      left -= static_cast<i64>(want);
    }
    std::fclose(c.stream);
    // Cleared so that the destructor does not close it again; the destructor still removes the
    // file by name.
    c.stream = nullptr;
  }
  return true;
}

}  // namespace lw::data
