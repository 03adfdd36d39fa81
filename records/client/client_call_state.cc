// The call state: identity sources, resets and the end-of-data word.
#include "records/client/client_call_state.h"

#include <cstring>

#include "records/client/qorn_lib_client.h"
#include "records/codec/record_walk.h"

namespace lw::records {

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

void ClientCallState::ReplyDelete::operator()(QornLibClient* reply) const { delete reply; }

void ClientCallState::InitFromIdentityRecord(const u8* identity) {
  environment_ = foundation::LoadU32(identity + 372);
  std::memcpy(identity_, identity + 8, kIdentitySize);
}

void ClientCallState::InitFromRequest(QornLibClient* request) {
  i32 len = 0;
  u8 type = 0;
  if (const u8* d = FindForGetter(request, 107, &len, &type)) {
    environment_ = static_cast<u32>(QornLibClient::FieldToLong(d, len, type));
  }
  if (const u8* d = FindForGetter(request, 110, &len, &type)) {
    std::memcpy(identity_, d, static_cast<size_t>(len < kIdentitySize ? len : kIdentitySize));
  }
}

void ClientCallState::ResetMembers() {
  label_ = nullptr;
  receiveTimeout_ = -1;
  optionFlag_ = 0;
  ResetEndOfData();
  // Ownership passes to whoever resets the members: the reply stays alive, the client lets go of it.
  static_cast<void>(ownedReply_.release());
  traceFlags_ = 0;
  resultWord_ = 0;
  status_ = mark_ = transportFlags_ = 0;
  environment_ = 0;
  std::memset(identity_, 0, sizeof identity_);
  attachment_.reset();
  host_ = nullptr;
  appRule_ = nullptr;
}

void ClientCallState::SetEndOfDataValue(const u8* value, i32 length) {
  if (length < 0 || (!value && length > 0)) return;
  std::memset(endOfDataValue_, 0, sizeof endOfDataValue_);
  const i32 n = length < kEndOfDataValueSize ? length : kEndOfDataValueSize;
  if (n > 0) std::memcpy(endOfDataValue_, value, static_cast<size_t>(n));
  endOfData_ |= 2u;
}

void ClientCallState::AttachOwnedReply(QornLibClient* reply) {
  if (ownedReply_.get() != reply) ownedReply_.reset(reply);
}

void ClientCallState::SetIdentity(const u8 identity[kIdentitySize]) {
  std::memcpy(identity_, identity, kIdentitySize);
}

}  // namespace lw::records
