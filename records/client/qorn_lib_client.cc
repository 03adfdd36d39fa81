// QornLibClient construction, lifetime, Clear and the plain accessors.
#include "records/client/qorn_lib_client.h"

#include <cstdlib>
#include <cstring>

#include "records/client/qorn_lib_column_def.h"
#include "records/client/qorn_lib_reply_set.h"
#include "records/codec/record_memory.h"
#include "records/codec/record_walk.h"

namespace lw::records {

QornLibClient::QornLibClient() = default;

QornLibClient::QornLibClient(QornLibHost* host) : host_(host) {}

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
  if (rxStart_ && rxStart_ != inline_ && rxStart_ != txStart_) internal::Free(rxStart_);
  if (!(bufferFlags_ & kBufferExternal) && txStart_ && txStart_ != inline_) internal::Free(txStart_);
  internal::Free(replySets_);
  internal::Free(retired_);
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
  const u8* p;
  const u8* end;
  if (c->GetRxBuffer() && c->GetRxEnd() && c->GetRxEnd() - c->GetRxBuffer() > 8) {
    p = c->GetRxBuffer() + 8;
    end = c->GetRxEnd();
  } else {
    if (c->GetTxLength() < 8) return nullptr;
    p = c->GetTxBuffer() + 8;
    end = c->GetTxWritePos();
  }
  internal::Found f;
  if (!internal::FindNth(MakeByteRange(p, end), id, 0, &f)) return nullptr;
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
  rxEnd_ = writePos_ = openRecordLength_ = openSubLength_ = openSubStart_ = nullptr;
  columns_ = nullptr;
  ownedReply_ = nullptr;
  txStart_ = rxStart_ = nullptr;
  txCapacity_ = rxCapacity_ = 0;
  traceFlags_ = 0;
  reserved1_ = replyKind_ = resultWord_ = 0;
  replySets_ = nullptr;
  replySetCount_ = replySetCapacity_ = 0;
  status_ = mark_ = transportFlags_ = 0;
  reserved2_ = 0;
  duplicateCheck_ = duplicateSeen_ = 0;
  environment_ = 0;
  std::memset(identity_, 0, sizeof identity_);
  plainNames_ = reserved3_ = 0;
  billboard_ = nullptr;
  std::memset(reserved4_, 0, sizeof reserved4_);
  host_ = nullptr;
  appRule_ = nullptr;
  bufferFlags_ = writeFault_ = 0;
  openGroup_ = 0;
  hitIndex_ = hitOffset_ = hitCount_ = 0;
  hitTable_ = nullptr;
  retired_ = nullptr;
  retiredCount_ = retiredCapacity_ = 0;
  compactText_ = compact;
}

void QornLibClient::ReleaseReplySets() {
  // Every stored set goes: the table never holds sets at or above the count.
  for (i32 i = 0; i < replySetCount_; ++i) {
    if (replySets_[i]) {
      replySets_[i]->Delete();
      replySets_[i] = nullptr;
    }
  }
  replySetCount_ = 0;
}

void QornLibClient::ReleaseRetiredReplies() {
  for (i32 i = 0; i < retiredCount_; ++i) internal::Free(retired_[i]);
  retiredCount_ = 0;
}

void QornLibClient::Clear() {
  ReleaseReplySets();
  ReleaseRetiredReplies();
  transportFlags_ = 0;
  while (columns_) {
    QornLibColumnDef* next = columns_->GetNext();
    delete columns_;
    columns_ = next;
  }
  rxEnd_ = rxStart_;
  writePos_ = txStart_;
  openRecordLength_ = openSubLength_ = openSubStart_ = nullptr;
  openGroup_ = 0;
  // The record a failed growth left incomplete is gone, so the client may be written again.
  writeFault_ = 0;
  if (ownedReply_) {
    delete ownedReply_;
    ownedReply_ = nullptr;
  }
  if (hitTable_) {
    std::free(hitTable_);
    hitTable_ = nullptr;
  }
  hitCount_ = hitIndex_ = hitOffset_ = 0;
}

void QornLibClient::AttachOwnedReply(QornLibClient* reply) {
  if (ownedReply_ && ownedReply_ != reply) delete ownedReply_;
  ownedReply_ = reply;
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
  if (replySetCount_ > 0 && replySets_[0]) return const_cast<u8*>(replySets_[0]->GetData());
  return nullptr;
}

i32 QornLibClient::GetRxLength() {
  if (rxEnd_) return static_cast<i32>(rxEnd_ - rxStart_);
  if (replySetCount_ > 0 && replySets_[0]) return replySets_[0]->GetLength();
  return 0;
}

i32 QornLibClient::GetRxFieldsLength() const {
  if (!rxEnd_) return 0;
  i64 n = (rxEnd_ - rxStart_) - 8;
  return n > 0 ? static_cast<i32>(n) : 0;
}

QornLibReplySet* QornLibClient::GetReplySet(i32 index) const {
  if (index < 0 || index >= replySetCount_) return nullptr;
  return replySets_[index];
}

i32 QornLibClient::IsFirstReplySetEmpty() const {
  QornLibReplySet* s = GetReplySet(0);
  return s ? s->IsEmpty() : 1;
}

void QornLibClient::SetReplySet(i32 index, QornLibReplySet* set) {
  if (index < 0) return;
  if (index >= replySetCapacity_) {
    i32 cap = replySetCapacity_ ? replySetCapacity_ : 8;
    while (cap <= index) cap *= 2;
    auto* grown = static_cast<QornLibReplySet**>(internal::Alloc(sizeof(QornLibReplySet*) * static_cast<size_t>(cap)));
    if (!grown) {
      if (set) set->Delete();  // nowhere to keep it
      status_ |= 1u;
      return;
    }
    for (i32 i = 0; i < cap; ++i) grown[i] = i < replySetCapacity_ ? replySets_[i] : nullptr;
    internal::Free(replySets_);
    replySets_ = grown;
    replySetCapacity_ = cap;
  }
  for (i32 i = replySetCount_; i < index; ++i) replySets_[i] = nullptr;
  if (index < replySetCount_ && replySets_[index] && replySets_[index] != set) replySets_[index]->Delete();
  replySets_[index] = set;
  if (index >= replySetCount_) replySetCount_ = index + 1;
}

i32 QornLibClient::AppendColumnDef(QornLibColumnDef* column) {
  if (!column) return -1;
  column->SetNext(nullptr);
  i32 index = 0;
  QornLibColumnDef** link = &columns_;
  while (*link) {
    link = &(*link)->GetNextLink();
    ++index;
  }
  column->SetColumnIndex(index);
  *link = column;
  return index;
}

}  // namespace lw::records
