// Edits of the transmit record in place, whole-object copies, records appended from files and a few
// special writers.
//
// Every edit keeps the record's and the open sub-record's length words equal to the bytes written, as
// the writers do, and forgets GetSubRecord's remembered positions (the bytes under them moved).
#include <cstdio>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "foundation/system/checked_copy.h"
#include "foundation/values/field_value.h"
#include "foundation/values/rdecimal.h"
#include "foundation/collections/rlong_array.h"
#include "records/client/qorn_lib_client.h"
#include "records/client/qorn_lib_reply_set.h"
#include "records/codec/field_iterator.h"
#include "records/codec/record_walk.h"

namespace lw::records {

using namespace ::lw::foundation;

namespace {

constexpr i64 kMaxRecordFile = 0x4B000000;  // the checked copy's limit: no record is larger
constexpr i32 kReadChunk = 1 << 16;

// The first field of [begin, end) for which match(id, type, data, length) holds: its start and end.
template <class Match>
bool FindField(const u8* begin, const u8* end, Match&& match, const u8** fieldStart, const u8** fieldEnd) {
  FieldIterator it(begin, end);
  FieldView f;
  while (it.Next(&f)) {
    if (!match(f.id, f.type, f.data, f.length)) continue;
    *fieldStart = f.at;
    *fieldEnd = f.next;
    return true;
  }
  return false;
}

}  // namespace

// Removes the transmit bytes [start, end) and moves the bookkeeping that pointed behind them.
static void MoveDown(u8* start, u8* end, u8*& writePos, u8*& openRecordLength, u8*& openSubLength,
                     u8*& openSubStart) {
  const i64 n = end - start;
  std::memmove(start, end, static_cast<size_t>(writePos - end));
  writePos -= n;
  auto shift = [&](u8*& p) {
    if (!p) return;
    if (p >= end) {
      p -= n;
    } else if (p >= start) {
      p = nullptr;  // it lay in the removed bytes
    }
  };
  shift(openRecordLength);
  if (openSubStart && openSubStart >= start && openSubStart < end) {
    openSubStart = openSubLength = nullptr;
  } else {
    shift(openSubStart);
    shift(openSubLength);
  }
}

i32 ClientWriter::SetAllLongs(u32 id, i32 value) {
  if (GetTxLength() < 8) return 0;
  i32 count = 0;
  records::FieldIterator it(FieldsAfterHeader(txStart_, writePos_));
  records::FieldView f;
  while (it.Next(&f)) {
    if (f.id == id && f.type == 'E' && f.length == 4) {
      foundation::StoreU32(txStart_ + (f.data - txStart_), static_cast<u32>(value));
      ++count;
    }
  }
  return count;
}

u32 ClientWriter::RemoveField(u32 id, i32 occurrence) {
  if (GetTxLength() < 8) return 0;
  if (occurrence < 0) occurrence = 0;
  const u8* s = nullptr;
  const u8* e = nullptr;
  if (!FindField(txStart_ + 8, writePos_, [&](u32 fid, u8, const u8*, i32) { return fid == id && occurrence-- == 0; },
                 &s, &e)) {
    return 0;
  }
  const i32 groupOffset = openGroup_;
  MoveDown(txStart_ + (s - txStart_), txStart_ + (e - txStart_), writePos_, openRecordLength_, openSubLength_,
           openSubStart_);
  if (groupOffset >= e - txStart_) {
    openGroup_ = groupOffset - static_cast<i32>(e - s);
  } else if (groupOffset >= s - txStart_) {
    openGroup_ = 0;
  }
  UpdateLengths();
  return 1;
}

bool ClientWriter::RemoveEmbeddedRecord(const QornLibClient* record) {
  if (!record || GetTxLength() < 8) return false;
  const u8* want = record->GetTxBuffer();
  const i64 n = record->GetTxWritePos() && want ? record->GetTxWritePos() - want : 0;
  if (n <= 0) return false;
  const u8* s = nullptr;
  const u8* e = nullptr;
  if (!FindField(txStart_ + 8, writePos_,
                 [&](u32, u8 type, const u8* data, i32 len) {
                   return type == '+' && len == n && std::memcmp(data, want, static_cast<size_t>(n)) == 0;
                 },
                 &s, &e)) {
    return false;
  }
  MoveDown(txStart_ + (s - txStart_), txStart_ + (e - txStart_), writePos_, openRecordLength_, openSubLength_,
           openSubStart_);
  UpdateLengths();
  return true;
}

i32 ClientWriter::OpenLengthField9() {
  if (!Reserve(6)) return -1;
  *writePos_++ = 's';
  *writePos_++ = 9;
  PutU32(0);
  UpdateLengths();
  return static_cast<i32>(writePos_ - 4 - txStart_);
}

i32 ClientWriter::PatchTxWord(i32 offset, u32 value) {
  // Only a word inside the bytes written may be patched: any other offset would be a write to an
  // arbitrary address.
  if (offset < 0 || static_cast<i64>(offset) + 4 > GetTxLength()) return -1;
  foundation::StoreU32(txStart_ + offset, value);
  return offset;
}

void QornLibClient::CopyRecordFrom(const QornLibClient* other) {
  if (!other || other == this) return;
  Clear();
  const i32 n = other->GetTxLength();
  if (n > 0) AttachTxBuffer(other->GetTxBuffer(), n, 1);

  const u8* reply = nullptr;
  i64 replyLength = 0;
  if (other->rx_.GetRxStart() && other->GetRxEnd()) {
    reply = other->rx_.GetRxStart();
    replyLength = other->GetRxEnd() - other->rx_.GetRxStart();
  } else if (QornLibReplySet* set = other->GetReplySet(0)) {
    reply = set->GetData();  // packs pending values first
    replyLength = set->GetLength();
  }
  if (reply && replyLength > 0) {
    SetReply(reply, static_cast<i32>(replyLength));
    // Peers expect the copied record to stay as it came: later fields go behind it uncounted.
    tx_.ForgetOpenRecord();
  } else {
    rx_.Empty();
  }
}

i32 ClientWriter::CheckRecordInFile(FILE* file, u32* length) {
  if (!file) return 0;
  u8 head[8];
  const size_t got = std::fread(head, 1, sizeof head, file);
  if (got > 0) fseeko(file, -static_cast<off_t>(got), SEEK_CUR);
  if (got < sizeof head) return 0;
  const u32 L = foundation::LoadU32(head + 4);
  // A length word below a header, above any record or beyond what the file still holds is damage:
  // nothing is read.
  if (L < 8 || L > kMaxRecordFile) return -1;
  const off_t at = ftello(file);
  if (at >= 0 && fseeko(file, 0, SEEK_END) == 0) {
    const off_t size = ftello(file);
    fseeko(file, at, SEEK_SET);
    if (size >= 0 && static_cast<i64>(L) > static_cast<i64>(size - at)) return -1;
  }
  *length = L;
  return 1;
}

void ClientWriter::ReadRecord(FILE* file, u32 L) {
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
}

i32 ClientWriter::AppendRecordFile(FILE* file) {
  if (!file) return -2;
  i64 size = -1;
  if (fseeko(file, 0, SEEK_END) == 0) size = ftello(file);
  if (size < 0 || size > kMaxRecordFile || fseeko(file, 0, SEEK_SET) != 0) {
    std::fclose(file);
    return -2;
  }
  u8 stackBuffer[4096];
  std::vector<u8> heap;
  u8* buffer = stackBuffer;
  if (size > static_cast<i64>(sizeof stackBuffer)) {
    try {
      heap.resize(static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
      std::fclose(file);
      return -2;
    }
    buffer = heap.data();
  }
  const size_t got = size > 0 ? std::fread(buffer, 1, static_cast<size_t>(size), file) : 0;
  std::fclose(file);
  if (got >= 8) {
    QornLibClient record;
    // Borrowed: the length word gives the record's end only when it lies inside the bytes read.
    record.AttachTxBuffer(buffer, static_cast<i32>(got), 0);
    EmbedRecord(&record);
  }
  return 1;
}

void ClientWriter::AddFixedBytes(u32 id, const u8* data, i32 length) {
  if (id < 256 && length >= 0 && length < 26) {
    FixedField(static_cast<u8>('A' + length), id, false, data, length, true);
    return;
  }
  AddString(id, data, length);
}

void ClientWriter::AddRDecimalAsText(u32 id, const RDecimal* value) {
  if (!value) return;
  char text[50];
  value->ToText(text, sizeof text);
  AddString(id, reinterpret_cast<const u8*>(text), static_cast<i32>(strnlen(text, sizeof text)));
}

void ClientWriter::AddRDecimal64AsText(u32 id, const RDecimal64* value) {
  if (!value) return;
  // Room for every digit of the amount: a 20-byte buffer would cut them silently.
  char text[80];
  value->ToText(text, sizeof text);
  AddString(id, reinterpret_cast<const u8*>(text), static_cast<i32>(strnlen(text, sizeof text)));
}

void ClientWriter::AddPairValue(const FieldValue* value) {
  if (!value || value->type == kFvUnset || value->type == kFvNull) {
    AddNull(71);
  } else if (value->type == kFvLong) {
    AddLong(73, static_cast<u32>(value->GetLongRaw()));
  } else if (value->type == kFvDouble) {
    if (value->subtype == kFvsMoney) {
      AddValue(75, value);
    } else {
      AddDouble(76, value->GetDoubleRaw());
    }
  } else {
    AddValue(71, value);
  }
}

i32 QornLibClient::ListChangedFields(const QornLibClient* other, RLongArray* out) {
  if (!out) return 0;
  out->RemoveAll();
  const u8* rxStart = rx_.GetRxStart();
  const u8* rxEnd = rx_.GetRxEnd();
  if (!rxStart || !rxEnd || rxEnd - rxStart <= 8) return out->GetCount();
  const u8* otherStart = other ? other->rx_.GetRxStart() : nullptr;
  const u8* otherRxEnd = other ? other->rx_.GetRxEnd() : nullptr;
  const u8* otherBegin = otherStart && otherRxEnd ? otherStart + 8 : nullptr;
  const u8* otherEnd = otherBegin && otherRxEnd > otherBegin ? otherRxEnd : otherBegin;
  std::unordered_set<u32> listed;
  FieldValue mine;
  FieldValue theirs;
  FieldIterator it(FieldsAfterHeader(rxStart, rxEnd));
  FieldView f;
  while (it.Next(&f)) {
    DecodeFieldValue(f.at, f.next, &mine);
    const u32 id = f.id;
    if (listed.count(id)) continue;
    bool present = false;
    bool differs = false;
    FieldIterator others(otherBegin, otherEnd);
    FieldView o;
    while (others.Next(&o)) {
      DecodeFieldValue(o.at, o.next, &theirs);
      if (o.id != id) continue;
      present = true;
      if (!mine.SameAs(theirs)) {
        differs = true;
        break;
      }
    }
    if (!present || differs) {
      listed.insert(id);
      out->Add(static_cast<i32>(id));
    }
  }
  return out->GetCount();
}

}  // namespace lw::records
