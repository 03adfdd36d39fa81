// Structural checks of the transmit record, flattening of nested "ARAY" records, reading a record from
// a file, and two small accessors of the transmit record and of the sub-record lookup.
//
// IsValidRecord is the gate for records from outside (LAN datagrams, files): a record it accepts can be
// walked by every reader without leaving its bytes, so it checks everything a reader relies on and
// never recurses deeper than kMaxDepth.
#include <cstdio>
#include <cstring>
#include <memory>

#include "records/client/qorn_lib_client.h"
#include "records/codec/record_walk.h"

namespace lw::records {

namespace {

constexpr i64 kMaxRecord = 0x4B000000;  // the checked copy's limit: no record is larger
constexpr i32 kReadChunk = 1 << 16;

bool ValidFields(const u8* begin, const u8* end, i32 depth);

// A whole record [rec, rec + n): its length word equals n and its fields are sound.
bool ValidRecord(const u8* rec, i64 n, i32 depth) {
  if (depth > QornLibClient::kMaxDepth || n < 8) return false;
  if (foundation::LoadU32(rec + 4) != static_cast<u64>(n)) return false;
  return ValidFields(rec + 8, rec + n, depth);
}

bool ValidFields(const u8* begin, const u8* end, i32 depth) {
  std::unique_ptr<QornLibClient> meta;
  for (const u8* p = begin; p < end;) {
    const u8* at = p;
    u32 id = 0;
    const u8* data = nullptr;
    i32 len = 0;
    u8 type = 0;
    QornLibClient::NextField(&p, end, &id, &data, &len, &type);
    // A byte that is no field, or a field that would pass the end, is not a sound frame.
    if (!p || p == at || p > end) return false;
    if (*at == '*') {
      // A plain walk reads a named group as its field alone; the decoder reads every item of it.
      if (!meta) meta = std::make_unique<QornLibClient>();
      const u8* q = at;
      QornLibClient::NextField(&q, end, &id, &data, &len, &type, nullptr, meta.get());
      if (q != p) return false;
    }
    if (data && (data + len < at || data + len > end)) return false;
    if (type == '+' && !ValidRecord(data, len, depth + 1)) return false;
    if (type == '!' && !ValidFields(data, data + len, depth + 1)) return false;
  }
  return true;
}

}  // namespace

u32 QornLibClient::IsValidRecord() const {
  const i64 n = writePos_ && txStart_ ? writePos_ - txStart_ : 0;
  if (n == 0) return 1;
  return ValidRecord(txStart_, n, 0) ? 1 : 0;
}

u32 QornLibClient::FlattenArrayRecord() {
  if (GetTxLength() < 16 || !internal::TagIs(txStart_, internal::TagValue("ARAY"))) return 0;
  const u32 aray = internal::TagValue("ARAY");
  QornLibClient flat;
  flat.StartRecord("ARAY");
  // Fields are copied as their own bytes, so that every type ('#', 'j', wide numbers, '$' prefixes,
  // named groups) survives the move.
  auto copyBytes = [&flat](const u8* s, const u8* e) {
    if (e <= s || !flat.Reserve(e - s)) return;
    flat.PutBytes(s, static_cast<i32>(e - s));
    flat.UpdateLengths();
  };
  internal::WalkFields(MakeByteRange(txStart_ + 8, writePos_), [&](const internal::Field& f) {
    if (*f.at == '+' && internal::TagIs(f.data, aray)) {
      if (f.length >= 9) copyBytes(f.data + 8, f.data + f.length);
    } else {
      copyBytes(f.at, f.next);
    }
    return false;
  });
  if (flat.GetWriteFault()) return 0;
  AttachTxBuffer(flat.GetTxBuffer(), flat.GetTxLength(), 1);
  return 1;
}

i32 QornLibClient::ReadRecordFromFile(FILE* file) {
  if (!file) return 0;
  u8 head[8];
  const size_t got = std::fread(head, 1, sizeof head, file);
  if (got > 0) fseeko(file, -static_cast<off_t>(got), SEEK_CUR);
  if (got < sizeof head) return 0;
  const u32 L = foundation::LoadU32(head + 4);
  // A length word below a header, above any record or beyond what the file still holds is damage:
  // nothing is read.
  if (L < 8 || L > kMaxRecord) return -1;
  const off_t at = ftello(file);
  if (at >= 0 && fseeko(file, 0, SEEK_END) == 0) {
    const off_t size = ftello(file);
    fseeko(file, at, SEEK_SET);
    if (size >= 0 && static_cast<i64>(L) > static_cast<i64>(size - at)) return -1;
  }

  Clear();
  // Room is made as the data arrives, so on a stream whose size is unknown (a pipe) a length word that
  // promises more than arrives never makes a large block.
  i64 read = 0;
  while (read < L) {
    const i32 want = static_cast<i32>(L - read < kReadChunk ? L - read : kReadChunk);
    if (!GrowTx(want, 1)) break;
    if (!writePos_) writePos_ = txStart_;
    const size_t n = std::fread(writePos_, 1, static_cast<size_t>(want), file);
    writePos_ += n;
    read += static_cast<i64>(n);
    if (n < static_cast<size_t>(want)) break;
  }
  // A short read ends the record where the data ends; its length word then tells that it is damaged.
  openRecordLength_ = read == L ? txStart_ + 4 : nullptr;
  openSubLength_ = openSubStart_ = nullptr;
  UpdateLengths();
  return 1;
}

void QornLibClient::SetTxLength(i32 which, i32 length) {
  if (which != 0 || length < 0 || !txStart_) return;
  // The write position never leaves the buffer, whatever the caller asks for.
  if (length > txCapacity_) length = txCapacity_;
  writePos_ = txStart_ + length;
  openRecordLength_ = txCapacity_ >= 8 ? txStart_ + 4 : nullptr;
  DropSubRecordCache();
}

i32 QornLibClient::GetSubRecordHit(i32 which) const {
  if (which == 1) return hitOffset_;
  if (which == 2) return hitIndex_;
  return 0;
}

}  // namespace lw::records
