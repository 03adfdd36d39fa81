// Reading journals record by record, past damage.
#include <string.h>

#include <cstring>

#include "data/journal/qorn_lib_file_dati.h"
#include "foundation/system/checked_copy.h"
#include "records/codec/field_iterator.h"

namespace lw::data {

namespace {
// Resynchronisation reads the file in chunks of this size that overlap by 7 bytes, so that a header
// across a chunk boundary is still seen whole.
constexpr i64 kScanChunk = 4096;
}  // namespace

bool QornLibFileDATI::ReadHeader(i64 at, u8 header[8]) { return cache_.ReadAt(at, header, 8) == 8; }

namespace {

// Whether the fields in [fields, end) run exactly to end.
bool FieldsRunExactly(const u8* fields, const u8* end) {
  if (!fields || fields >= end) return fields == end;
  records::FieldIterator it(fields, end);
  records::FieldView f;
  while (it.Next(&f)) {}
  return !it.broken();
}

}  // namespace

bool QornLibFileDATI::FieldsRunToEnd(i64 at, i32 length, bool budgeted) {
  const i64 body = length - 8;
  if (budgeted) {
    if (wholeBudget_ < 0) wholeBudget_ = 4 * FileSize + (i64{1} << 20);
    if (body > wholeBudget_) return false;
    wholeBudget_ -= body;
  }
  if (body == 0) return true;
  // Walked where the read cache holds the body, else in a copy of its own.
  if (const u8* view = cache_.View(at + 8, body)) return FieldsRunExactly(view, view + body);
  body_.resize(static_cast<size_t>(body));
  const bool whole = cache_.ReadAt(at + 8, body_.data(), body) == body &&
                     FieldsRunExactly(body_.data(), body_.data() + body);
  // Records may hold secrets (key files are read here): nothing read stays behind in this buffer.
  explicit_bzero(body_.data(), body_.size());
  return whole;
}

bool QornLibFileDATI::ChainCrosses(i64 at, i64 next) {
  if (wholeBudget_ < 0) wholeBudget_ = 4 * FileSize + (i64{1} << 20);
  // Without budget left the record is taken as its fields say.
  if (next - at > wholeBudget_) return false;
  wholeBudget_ -= next - at;
  u8 chunk[kScanChunk];
  for (i64 start = at + 1; start < next;) {
    const i64 want = std::min<i64>(kScanChunk, FileSize - start);
    const i64 n = cache_.ReadAt(start, chunk, want);
    if (n < 8) return false;
    for (i64 i = 0; i + 8 <= n && start + i < next; ++i) {
      const u8 c = chunk[i];
      if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) continue;
      if (!HeaderValidAt(chunk + i, start + i, FileSize) || start + i + HeaderLength(chunk + i) <= next) continue;
      if (FieldsRunToEnd(start + i, HeaderLength(chunk + i), true)) return true;
    }
    start += n - 7;
  }
  return false;
}

bool QornLibFileDATI::WholeAt(i64 at, bool budgeted) {
  u8 header[8];
  return at + 8 <= FileSize && ReadHeader(at, header) && HeaderValidAt(header, at, FileSize) &&
         FieldsRunToEnd(at, HeaderLength(header), budgeted);
}

bool QornLibFileDATI::IsChainCandidate(i64 at, const u8* header, bool wholeRecords) {
  if (!HeaderValidAt(header, at, FileSize)) return false;
  const i64 next = at + HeaderLength(header);
  if (wholeRecords) {
    // A record whose fields run to its end, followed by the end of the file or another such record, or
    // by damage when it holds a field and nothing inside it runs on past its end. Taken here, at its
    // start, the scan never walks into a whole record and takes a record embedded in it, or a text that
    // spells one, for one of the journal's. (Eight bytes of text spell an empty record far too often
    // to be taken without a successor.)
    if (!FieldsRunToEnd(at, HeaderLength(header), true)) return false;
    return next == FileSize || WholeAt(next, true) || (HeaderLength(header) > 8 && !ChainCrosses(at, next));
  }
  // A record that ends exactly at the end of the file has no successor to chain to. The successor need
  // not fit: it may be the torn last record, or one a writer is still writing.
  if (next == FileSize) return true;
  u8 second[8];
  return ReadHeader(next, second) && HeaderPlausible(second);
}

i64 QornLibFileDATI::Resync(i64 from, bool wholeRecords) {
  // What an earlier scan learnt still holds while the bytes and FileSize are the same: no candidate
  // starts in [scanFrom_, scanResult_), and scanResult_ is the first one (-1: none to the end). A scan
  // stops where that knowledge begins, so reading a hostile file costs one pass, not one per record.
  // Scans of the other kind know nothing of these candidates.
  if (scanWhole_ != wholeRecords) {
    scanFrom_ = scanResult_ = -1;
    scanWhole_ = wholeRecords;
  }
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
      if (IsChainCandidate(start + i, chunk + i, wholeRecords)) {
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
  // Each pass over the file (a read that starts behind where the last one ended) has a budget of its
  // own for reading bodies that decide where records are.
  if (pos_ < budgetMark_) wholeBudget_ = -1;
  u8 header[8];
  for (;;) {
    if (pos_ + 8 > FileSize || !ReadHeader(pos_, header)) return 0;
    if (!HeaderValidAt(header, pos_, FileSize)) {
      const i64 candidate = Resync(pos_ + 1, true);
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
    // A record followed by the end of the file, or by another whole record, is delivered as it stands.
    // One followed by damage may be whole, with what looks like records inside it its own fields; or
    // its header may be torn, its length running over records written after it, and then a record
    // starting inside its span runs on past its end. Only in that case is the read taken up inside it.
    if (next + 8 <= FileSize && !WholeAt(next, true) &&
        (!FieldsRunToEnd(pos_, length, false) || ChainCrosses(pos_, next))) {
      const i64 candidate = Resync(pos_ + 1, true);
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
    const i64 body = length - 8;
    // The record goes to the request from the read cache when the cache holds it whole, else through a
    // buffer of its own. The header is the one checked above.
    const u8* whole = cache_.View(pos_, length);
    if (whole && std::memcmp(whole, header, 8) == 0) {
      request->AttachTxBuffer(const_cast<u8*>(whole), length, 1);
    } else {
      if (!record_.Reserve(static_cast<size_t>(length) + 1)) return 0;
      u8* bytes = record_.data();
      std::memcpy(bytes, header, 8);
      // A record that no longer arrives whole (the file was cut under us) is not delivered.
      if (body > 0 && cache_.ReadAt(pos_ + 8, bytes + 8, body) != body) return 0;
      request->AttachTxBuffer(bytes, length, 1);
    }
    if (request->GetTxLength() != length) return 0;
    if (positionOut) *positionOut = pos_;
    pos_ = next;
    budgetMark_ = pos_;
    ++RecordsRead;
    BytesRead += body;
    const i32 b = static_cast<i32>(body);
    if (b > MaxRecord) MaxRecord = b;
    if (b < MinRecord) MinRecord = b;
    return 1;
  }
}

}  // namespace lw::data
