// Reading journals record by record, past damage.
#include <cstring>

#include "data/journal/qorn_lib_file_dati.h"
#include "foundation/system/checked_copy.h"

namespace lw::data {

namespace {
// Resynchronisation reads the file in chunks of this size that overlap by 7 bytes, so that a header
// across a chunk boundary is still seen whole.
constexpr i64 kScanChunk = 4096;
}  // namespace

bool QornLibFileDATI::ReadHeader(i64 at, u8 header[8]) { return cache_.ReadAt(at, header, 8) == 8; }

bool QornLibFileDATI::IsChainCandidate(i64 at, const u8* header) {
  if (!HeaderValidAt(header, at, FileSize)) return false;
  const i64 next = at + HeaderLength(header);
  // A record that ends exactly at the end of the file has no successor to chain to. The successor need
  // not fit: it may be the torn last record, or one a writer is still writing.
  if (next == FileSize) return true;
  u8 second[8];
  return ReadHeader(next, second) && HeaderPlausible(second);
}

i64 QornLibFileDATI::Resync(i64 from) {
  // What an earlier scan learnt still holds while the bytes and FileSize are the same: no candidate
  // starts in [scanFrom_, scanResult_), and scanResult_ is the first one (-1: none to the end). A scan
  // stops where that knowledge begins, so reading a hostile file costs one pass, not one per record.
  if (scanFrom_ >= 0 && from >= scanFrom_ && (scanResult_ < 0 || from <= scanResult_)) return scanResult_;
  const i64 limit = (scanFrom_ >= 0 && from < scanFrom_) ? scanFrom_ : FileSize;
  u8 chunk[kScanChunk];
  i64 start = from;
  while (start < limit && start + 8 <= FileSize) {
    const i64 want = std::min<i64>(kScanChunk, FileSize - start);
    const i64 n = cache_.ReadAt(start, chunk, want);
    if (n < 8) break;
    for (i64 i = 0; i + 8 <= n && start + i < limit; ++i) {
      // Most bytes fail the first test, so it is made before the call.
      const u8 c = chunk[i];
      if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) continue;
      if (IsChainCandidate(start + i, chunk + i)) {
        scanFrom_ = from;
        scanResult_ = start + i;
        return scanResult_;
      }
    }
    start += n - 7;
  }
  if (scanFrom_ < 0 || limit != scanFrom_) scanResult_ = -1;
  scanFrom_ = from;
  return scanResult_;
}

i32 QornLibFileDATI::ReadNext(records::QornLibClient* request, i32 skipDeleted, i64* positionOut) {
  if (fd_ < 0 || !request) return 0;
  u8 header[8];
  for (;;) {
    if (pos_ + 8 > FileSize || !ReadHeader(pos_, header)) return 0;
    if (!HeaderValidAt(header, pos_, FileSize)) {
      const i64 candidate = Resync(pos_ + 1);
      if (candidate < 0) {
        ++ResyncFailures;
        return 0;
      }
      ++Resyncs;
      pos_ = candidate;
      continue;
    }
    const i32 length = HeaderLength(header);
    const i64 next = pos_ + length;
    u8 following[8];
    if (next + 8 <= FileSize && ReadHeader(next, following) && !HeaderPlausible(following)) {
      // Either this record is whole and damage follows it, or its header is torn and its length runs
      // over records written after it. In the second case a valid chain starts inside its span.
      const i64 candidate = Resync(pos_ + 1);
      if (candidate >= 0 && candidate < next) {
        ++Resyncs;
        pos_ = candidate;
        continue;
      }
    }
    if (skipDeleted && IsDeletedTag(header)) {
      pos_ = next;
      continue;
    }
    // The record buffers take no record above the checked-copy limit; such a record is passed over.
    if (length > foundation::kCheckedCopyMaxLength) {
      pos_ = next;
      continue;
    }
    if (!record_.Reserve(static_cast<size_t>(length) + 1)) return 0;
    u8* bytes = record_.data();
    std::memcpy(bytes, header, 8);
    const i64 body = length - 8;
    // A record that no longer arrives whole (the file was cut under us) is not delivered.
    if (body > 0 && cache_.ReadAt(pos_ + 8, bytes + 8, body) != body) return 0;
    request->AttachTxBuffer(bytes, length, 1);
    if (request->GetTxLength() != length) return 0;
    if (positionOut) *positionOut = pos_;
    pos_ = next;
    ++RecordsRead;
    BytesRead += body;
    const i32 b = static_cast<i32>(body);
    if (b > MaxRecord) MaxRecord = b;
    if (b < MinRecord) MinRecord = b;
    return 1;
  }
}

}  // namespace lw::data
