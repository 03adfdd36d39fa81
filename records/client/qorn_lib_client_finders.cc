// Finders: the first field with a number in a record or a byte range.
#include "records/client/qorn_lib_client.h"
#include "records/codec/record_walk.h"

namespace lw::records {

// Expects a pointer to the first field, not to a record header. Nothing is copied here, and on a
// miss outLength keeps its old value.
const u8* QornLibClient::FindFieldInBuffer(const u8* fields, i32 length, u32 id, i32* outLength) {
  if (!fields || length <= 0) return nullptr;
  wire::Found f;
  if (!wire::FindNth(MakeByteRange(fields, fields + length), id, 0, &f)) return nullptr;
  if (outLength) *outLength = f.length;
  return f.data;
}

i32 QornLibClient::FindFieldInRecord(const u8* record, i32 available, u32 id, const u8** data, i32* length) {
  if (!record || available < 8) return 0;
  // The check for 8 available bytes has to come first, since this reads bytes 4 to 7. A stated
  // length of 14 with 100 bytes available searches 14; a stated 500 searches 100.
  u32 recordLength = foundation::LoadU32(record + 4);
  // Never beyond the record's own length, nor beyond the bytes there are.
  i64 limit = recordLength < static_cast<u32>(available) ? recordLength : available;
  wire::Found f;
  if (!wire::FindNth(FieldsAfterHeader(record, record + limit), id, 0, &f)) return 0;
  if (data) *data = f.data;
  if (length) *length = f.length;
  return 1;
}

const u8* QornLibClient::FindRxField(u32 id, i32* length) const {
  const u8* start = rx_.GetRxStart();
  const u8* end = rx_.GetRxEnd();
  if (!start || !end || end - start <= 8) return nullptr;
  return FindFieldInBuffer(start + 8, static_cast<i32>(end - start - 8), id, length);
}

const u8* QornLibClient::FindTxField(u32 id, i32* length) const {
  const u8* start = tx_.GetTxBuffer();
  const u8* end = tx_.GetTxWritePos();
  if (!end || end - start <= 8) return nullptr;
  return FindFieldInBuffer(start + 8, static_cast<i32>(end - start - 8), id, length);
}

// The transmit record takes precedence here, the reverse of the getters. Once it exists its answer
// is final: a missing field 10 returns null without a look at the reply.
const u8* QornLibClient::FindField10(i32* length) const {
  if (tx_.GetTxBuffer() && tx_.GetTxWritePos()) return FindTxField(10, length);
  return FindRxField(10, length);
}

}  // namespace lw::records
