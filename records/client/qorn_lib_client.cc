// QornLibClient construction, lifetime, Clear and the plain accessors.
#include "records/client/qorn_lib_client.h"

#include <cstring>
#include <memory>
#include <utility>

#include "records/client/qorn_lib_column_def.h"
#include "records/client/qorn_lib_reply_set.h"
#include "records/codec/record_memory.h"
#include "records/codec/record_walk.h"

namespace lw::records {

QornLibClient::QornLibClient() = default;

QornLibClient::QornLibClient(QornLibHostDescription* host) : host_(host) {}

QornLibClient::QornLibClient(const u8* identity, QornLibClient* request) {
  if (identity) {
    InitFromIdentityRecord(identity);
  } else if (request) {
    InitFromRequest(request);
  }
}

QornLibClient::QornLibClient(const u32* environment, const u8* identity, QornLibClient* request) {
  if (environment) environment_ = *environment;
  if (identity) InitFromIdentityRecord(identity);
  if (request) InitFromRequest(request);
}

QornLibClient::~QornLibClient() {
  Clear();
  // The receive buffer is always ours; only the transmit buffer can belong to somebody else.
  if (rxStart_ && rxStart_ != inline_ && rxStart_ != txStart_) wire::Free(rxStart_);
  if (!(bufferFlags_ & kBufferExternal) && txStart_ && txStart_ != inline_) wire::Free(txStart_);
}

void QornLibClient::InitFromIdentityRecord(const u8* identity) {
  // Identity record: the caller identity at bytes 8-43, the environment word at byte 372.
  environment_ = foundation::LoadU32(identity + 372);
  std::memcpy(identity_, identity + 8, kIdentitySize);
}

namespace {

// A field of the record a getter reads: the reply record when it holds more than its header, else the
// transmit record.
const u8* FindForGetter(QornLibClient* c, u32 id, i32* length, u8* type) {
  wire::Found f;
  const ByteRange fields = wire::GetterRange(c->GetRxBuffer(), c->GetRxEnd(), c->GetTxBuffer(), c->GetTxWritePos());
  if (!wire::FindNth(fields, id, 0, &f)) return nullptr;
  *length = f.length;
  *type = f.type;
  return f.data;
}

}  // namespace

void QornLibClient::InitFromRequest(QornLibClient* request) {
  i32 len = 0;
  u8 type = 0;
  if (const u8* d = FindForGetter(request, 107, &len, &type)) {
    environment_ = static_cast<u32>(FieldToLong(d, len, type));
  }
  if (const u8* d = FindForGetter(request, 110, &len, &type)) {
    std::memcpy(identity_, d, static_cast<size_t>(len < kIdentitySize ? len : kIdentitySize));
  }
}

void QornLibClient::ResetMembers() {
  i32 compact = compactText_;
  label_ = nullptr;
  receiveTimeout_ = -1;
  optionFlag_ = 0;
  ResetEndOfData();
  rxEnd_ = writePos_ = openRecordLength_ = openSubLength_ = openSubStart_ = nullptr;
  // Ownership passes to whoever resets the members: the objects stay alive, the client lets go of them.
  for (std::unique_ptr<QornLibColumnDef>& column : columns_) static_cast<void>(column.release());
  columns_.clear();
  static_cast<void>(ownedReply_.release());
  txStart_ = rxStart_ = nullptr;
  txCapacity_ = rxCapacity_ = 0;
  traceFlags_ = 0;
  replyKind_ = resultWord_ = 0;
  replySets_.Release();
  status_ = mark_ = transportFlags_ = 0;
  duplicateCheck_ = duplicateSeen_ = 0;
  environment_ = 0;
  std::memset(identity_, 0, sizeof identity_);
  plainNames_ = 0;
  attachment_.reset();
  streamedSubLength_ = streamedSubStart_ = 0;
  host_ = nullptr;
  appRule_ = nullptr;
  bufferFlags_ = writeFault_ = 0;
  openGroup_ = 0;
  hitIndex_ = hitOffset_ = 0;
  hitCache_.reset();  // only the client ever sees it
  for (HeapBlock& block : retired_) static_cast<void>(block.release());
  retired_.clear();
  compactText_ = compact;
}

void QornLibClient::Clear() {
  ResetEndOfData();
  replySets_.Clear();
  retired_.clear();
  transportFlags_ = 0;
  columns_.clear();
  rxEnd_ = rxStart_;
  writePos_ = txStart_;
  openRecordLength_ = openSubLength_ = openSubStart_ = nullptr;
  openGroup_ = 0;
  // The record a failed growth left incomplete is gone, so the client may be written again.
  writeFault_ = 0;
  ownedReply_.reset();
  DropSubRecordCache();
}

void QornLibClient::ResetEndOfData() {
  endOfData_ = 0;
  std::memset(endOfDataValue_, 0, sizeof endOfDataValue_);
}

void QornLibClient::SetEndOfDataValue(const u8* value, i32 length) {
  if (length < 0 || (!value && length > 0)) return;
  std::memset(endOfDataValue_, 0, sizeof endOfDataValue_);
  const i32 n = length < kEndOfDataValueSize ? length : kEndOfDataValueSize;
  if (n > 0) std::memcpy(endOfDataValue_, value, static_cast<size_t>(n));
  endOfData_ |= 2u;
}

void QornLibClient::AttachOwnedReply(QornLibClient* reply) {
  // The reply already owned, attached again, stays.
  if (ownedReply_.get() != reply) ownedReply_.reset(reply);
}

void QornLibClient::SetIdentity(const u8 identity[kIdentitySize]) {
  std::memcpy(identity_, identity, kIdentitySize);
}

i32 QornLibClient::GetTxRecordLength() const {
  if (!writePos_ || !openRecordLength_) return 0;
  return static_cast<i32>(writePos_ - openRecordLength_) + 4;
}

u8* QornLibClient::GetRxBuffer() {
  if (rxStart_) return rxStart_;
  if (QornLibReplySet* first = GetReplySet(0)) return const_cast<u8*>(first->GetData());
  return nullptr;
}

i32 QornLibClient::GetRxLength() {
  if (rxEnd_) return static_cast<i32>(rxEnd_ - rxStart_);
  if (QornLibReplySet* first = GetReplySet(0)) return first->GetLength();
  return 0;
}

i32 QornLibClient::GetRxFieldsLength() const {
  if (!rxEnd_) return 0;
  i64 n = (rxEnd_ - rxStart_) - 8;
  return n > 0 ? static_cast<i32>(n) : 0;
}

QornLibReplySet* QornLibClient::GetReplySet(i32 index) const {
  if (QornLibReplySet* made = replySets_.Made(index)) return made;
  return replySets_.Get(index);
}

i32 QornLibClient::IsFirstReplySetEmpty() const {
  QornLibReplySet* s = GetReplySet(0);
  return s ? s->IsEmpty() : 1;
}

void QornLibClient::SetReplySet(i32 index, QornLibReplySet* set) {
  replySets_.Set(index, set);
}

i32 QornLibClient::AppendColumnDef(QornLibColumnDef* column) {
  if (!column) return -1;
  const i32 index = static_cast<i32>(columns_.size());
  // Stored before it is linked, so that a failed growth leaves no link to a column that is gone.
  columns_.push_back(std::unique_ptr<QornLibColumnDef>(column));
  column->SetNext(nullptr);
  column->SetColumnIndex(index);
  if (column->GetFieldId() < 0) column->SetFieldId(index);
  if (index > 0) columns_[static_cast<size_t>(index) - 1]->SetNext(column);
  return index;
}

}  // namespace lw::records
