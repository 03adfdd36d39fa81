// Records inside records, and the lookups that decode the n-th field with a number into a typed value.
//
// '+' field: the byte '+' and a complete record (its own tag and length). '!' field: the byte '!' and a
// complete record whose 4 tag bytes are replaced by a u32 field number.
#include <cstring>

#include "foundation/values/field_value.h"
#include "records/client/qorn_lib_client.h"
#include "records/client/qorn_lib_reply_set.h"
#include "records/codec/field_iterator.h"
#include "records/codec/record_walk.h"

namespace lw::records {

namespace {

// The length of the whole record at p when it is one (header, length word 8.. and within n bytes).
i32 RecordLengthAt(const u8* p, i64 n) {
  if (!p || n < 8) return 0;
  u32 L = foundation::LoadU32(p + 4);
  return (L >= 8 && L <= n) ? static_cast<i32>(L) : 0;
}

// The other object's reply as record bytes: its receive buffer, or the data of its reply set 0 when
// that is a record (an "ARAY" row of compact values is not one and is never embedded).
ByteRange ReplyBytes(QornLibClient* other) {
  if (other->GetRxFields() && other->GetRxEnd() > other->GetRxFields() - 8) {
    u8* start = other->GetRxFields() - 8;
    return MakeByteRange(start, other->GetRxEnd());
  }
  if (QornLibReplySet* set = other->GetReplySet(0)) {
    const u8* d = set->GetData();
    i32 n = set->GetLength();
    if (d && RecordLengthAt(d, n) > 0) return MakeByteRange(d, d + n);
  }
  return {};
}

}  // namespace

// A record whose client ran out of memory is cut short: embedded, it would pass for whole. The outer
// record takes the fault instead, so the failure shows where the record is finished.
bool ClientWriter::TakeBufferFaultOf(const QornLibClient* other) {
  if (!(other->GetWriteFault() & kFaultBuffer)) return false;
  writeFault_ |= kFaultBuffer;
  return true;
}

void ClientWriter::EmbedRecordRetagged(QornLibClient* other, const char* tag) {
  if (!other || TakeBufferFaultOf(other)) return;
  const bool retag = tag != nullptr;
  const u32 newTag = wire::TagValue(tag);
  // One '+' per whole record: a buffer of two records gives two embedded records, never a second record
  // hidden as stray fields of the first.
  auto embedAll = [&](ByteRange r) {
    for (const u8* p = r.data(); p && p < RangeEnd(r);) {
      i32 L = RecordLengthAt(p, RangeEnd(r) - p);
      if (L == 0) break;
      i32 before = GetTxLength();
      EmbedRecordBytes(p, L);
      if (retag && GetTxLength() == before + 1 + L) std::memcpy(txStart_ + before + 1, &newTag, 4);
      p += L;
    }
  };
  if (other->GetTxLength() > 0) embedAll(MakeByteRange(other->GetTxBuffer(), other->GetTxWritePos()));
  embedAll(ReplyBytes(other));
}

void ClientWriter::EmbedRecord(QornLibClient* other) { EmbedRecordRetagged(other, nullptr); }

void ClientWriter::EmbedRecordAsDats(QornLibClient* other) { EmbedRecordRetagged(other, "DATS"); }

void ClientWriter::EmbedBytesWithId(u32 id, const u8* record, i32 length) {
  // Fewer than 8 bytes have no length word for the reader to find the field's end by.
  if (!record || length < 8) return;
  if (!Reserve(1 + length)) return;
  *writePos_++ = '!';
  std::memcpy(writePos_, record, static_cast<size_t>(length));
  foundation::StoreU32(writePos_, id);
  writePos_ += length;
  UpdateLengths();
}

void ClientWriter::EmbedRecordWithId(u32 id, QornLibClient* other) {
  if (!other || TakeBufferFaultOf(other)) return;
  ByteRange r;
  if (other->GetTxLength() > 0) {
    r = MakeByteRange(other->GetTxBuffer(), other->GetTxWritePos());
  } else {
    r = ReplyBytes(other);
  }
  if (r.empty()) return;
  // The '!' field's extent is the record's length word: only the first record fits in one.
  i32 L = RecordLengthAt(r.data(), static_cast<i64>(r.size()));
  if (L > 0) EmbedBytesWithId(id, r.data(), L);
}

// ---- Lookups ----

namespace {

bool Decode(const wire::Found& f, FieldValue* value) {
  if (value) value->DecodeWire(wire::WireLetter(f.type), f.data, f.length);
  return true;
}

}  // namespace

i32 QornLibClient::GetFieldValue(u32 id, FieldValue* value, i32 occurrence) {
  ByteRange r;
  if (rx_.GetRxStart() && rx_.GetRxEnd() && rx_.GetRxEnd() - rx_.GetRxStart() > 8) {
    r = FieldsAfterHeader(rx_.GetRxStart(), rx_.GetRxEnd());
  } else if (GetTxLength() >= 8) {
    r = FieldsAfterHeader(tx_.GetTxBuffer(), tx_.GetTxWritePos());
  }
  wire::Found f;
  if (!wire::FindNth(r, id, occurrence, &f)) return 0;
  return Decode(f, value) ? 1 : 0;
}

i32 QornLibClient::ResetAndGetFieldValue(u32 id, FieldValue* value, i32 occurrence) {
  if (value) {
    value->Release();
    value->Init();
  }
  return GetFieldValue(id, value, occurrence);
}

i32 QornLibClient::GetTxFieldValue(u32 id, FieldValue* value) {
  if (value) {
    value->Release();
    value->Init();
  }
  if (GetTxLength() < 8) return 0;
  wire::Found f;
  // The walk is bounded by the write position, so a field that would end beyond it is not found.
  if (!wire::FindNth(FieldsAfterHeader(tx_.GetTxBuffer(), tx_.GetTxWritePos()), id, 0, &f)) return 0;
  return Decode(f, value) ? 1 : 0;
}

namespace {

// Searches the record in [start, end) and, at any depth, the records embedded in it.
i32 SearchTagged(const u8* start, const u8* end, u32 tag, u32 id, FieldValue* value, i32 occurrence,
                 i32 depth) {
  if (!start || end - start < 8 || depth > QornLibClient::kMaxDepth) return 0;
  const bool matched = wire::TagIs(start, tag);
  FieldIterator it(FieldsAfterHeader(start, end));
  FieldView f;
  while (it.Next(&f)) {
    if (f.id == id && matched) {
      if (occurrence < 1) {
        if (value) value->DecodeWire(wire::WireLetter(f.type), f.data, f.length);
        return 1;
      }
      --occurrence;
    }
    // The inner search counts its own occurrences; its count does not carry back out.
    if (f.id == wire::kIdEmbedded && f.type == '+' &&
        SearchTagged(f.data, f.data + f.length, tag, id, value, occurrence, depth + 1) != 0) {
      return 1;
    }
  }
  return 0;
}

}  // namespace

i32 QornLibClient::GetFieldValueInTaggedRecord(const char* tag, u32 id, FieldValue* value, i32 occurrence) {
  ByteRange r;
  if (rx_.GetRxStart() && rx_.GetRxEnd() && rx_.GetRxEnd() > rx_.GetRxStart()) {
    r = MakeByteRange(rx_.GetRxStart(), rx_.GetRxEnd());
  } else if (QornLibReplySet* set = GetReplySet(0)) {
    const u8* d = set->GetData();
    if (d) r = MakeByteRange(d, d + set->GetLength());
  }
  if (r.empty()) return 0;
  return SearchTagged(r.data(), RangeEnd(r), wire::TagValue(tag), id, value, occurrence < 0 ? 0 : occurrence, 0);
}

i32 QornLibClient::FindAllTxFields(u32 id, FieldValue* value) {
  i32 count = 0;
  const u8* end = tx_.GetTxWritePos();
  for (const u8* rec = tx_.GetTxBuffer(); rec && end && end - rec >= 8;) {
    u32 L = foundation::LoadU32(rec + 4);
    if (L < 8 || L > static_cast<u64>(end - rec)) break;
    if (!wire::TagIs(rec, "JUNK")) {
      records::FieldIterator it(FieldsAfterHeader(rec, rec + L));
      records::FieldView f;
      while (it.Next(&f)) {
        if (f.id == id) {
          if (value) value->DecodeWire(wire::WireLetter(f.type), f.data, f.length);
          ++count;
        }
      }
    }
    rec += L;
  }
  return count;
}

}  // namespace lw::records
