/*
 * Answers questions about a request from two sources, the record at `root` and the shared-memory
 * `header`, and checks that the request is still the one that was taken. Environment and flags
 * come from the record first and the header second, while a client's identity and a key made by
 * FromRequest prefer the header. CopyFrom gives another descriptor its own record bytes but shares
 * the lock by reference count. Events, keys and clients made for a request all draw on these same
 * lookups, so a change in the order of sources reaches them too.
 */
#include "exchange/request/request_desc.h"

#include <cstring>

#include "exchange/billboard/billboard.h"
#include "exchange/environment/environment_fields.h"
#include "exchange/diagnostics/flow_error.h"
#include "exchange/ring/ring_layout.h"
#include "exchange/request/reply_parts.h"
#include "exchange/request/request_debug_sink.h"
#include "exchange/request/request_lock.h"
#include "platform/thread_id.h"

namespace lw::exchange {
namespace {

std::vector<u8> Tx(records::QornLibClient* c) {
  if (c == nullptr || c->GetTxLength() <= 0) return {};
  return {c->GetTxBuffer(), c->GetTxBuffer() + c->GetTxLength()};
}

bool FieldNumber(records::QornLibClient* c, u32 id, i32* out) {
  if (c == nullptr || c->GetTxLength() < 8) return false;
  return reply::Long(c->GetTxBuffer(), static_cast<size_t>(c->GetTxLength()), id, out);
}

}  // namespace

QueryExchangeRequestDesc::QueryExchangeRequestDesc(QueryExchangeBillboard* b) : billboard(b) {}

QueryExchangeRequestDesc::QueryExchangeRequestDesc(i32 forced, const char* text) : forced_environment(forced) {
  if (text != nullptr) text_.assign(text, strnlen(text, 65));
}

QueryExchangeRequestDesc::~QueryExchangeRequestDesc() {
  if (sink_ != nullptr) sink_->RemoveDescriptor(this);
  if (lock_ != nullptr) lock_->ReleaseRef();
}

void QueryExchangeRequestDesc::SetLock(QueryExchangeRequestLock* lock) {
  // The new reference is taken before the old one is dropped. When the same lock is set again and
  // this descriptor holds its last reference, the other order would release it to zero first.
  if (lock != nullptr) lock->AddRef();
  if (lock_ != nullptr) lock_->ReleaseRef();
  lock_ = lock;
}

i32 QueryExchangeRequestDesc::GetEnvironment() const {
  if (forced_environment != 0) return forced_environment;
  i32 v = 0;
  // A 0 in the record counts as unset and falls through: field 107 = 0 with a header word of 5
  // gives 5. GetFlags differs, as there a 0 in the record is already the answer.
  if (FieldNumber(root, kEnvelopeEnvironment, &v) && v != 0) return v;
  if (header != nullptr) return static_cast<i32>(request::LoadWord(header, request::kEnvironmentAt));
  return 0;
}

u32 QueryExchangeRequestDesc::GetFlags() const {
  i32 v = 0;
  if (FieldNumber(root, kEnvelopeFlags, &v)) return static_cast<u32>(v);
  if (header != nullptr) return request::LoadWord(header, request::kFlagsAt);
  ReportFlowPoint(kFlowNoRequestFlags);
  return 0;
}

i32 QueryExchangeRequestDesc::IsEmpty() const {
  if (header != nullptr) return 0;
  // Tag and length word take 8 bytes, so a record needs at least one byte behind them to count as
  // a request.
  return root == nullptr || root->GetTxLength() < 9 ? 1 : 0;
}

bool QueryExchangeRequestDesc::GetCallerText(char* buffer, i32 size) const {
  if (size > 0) buffer[0] = 0;
  const u8* data = nullptr;
  i32 n = 0;
  if (root == nullptr || root->GetTxLength() < 8 ||
      !reply::Field(root->GetTxBuffer(), static_cast<size_t>(root->GetTxLength()), kEnvelopeCallerText, &data, &n)) {
    ReportFlowPoint(kFlowNoCallerText);
    return false;
  }
  // With no room the call only tells whether the field is there. Leaving here also keeps size - 1
  // below from going negative; with size 5, "abcdef" is cut to "abcd" and its ending 0.
  if (size <= 0) return true;
  const size_t len = strnlen(reinterpret_cast<const char*>(data), std::min<size_t>(static_cast<size_t>(n), size - 1));
  std::memcpy(buffer, data, len);
  buffer[len] = 0;
  return true;
}

i32 QueryExchangeRequestDesc::EnvironmentHasFlag64(QueryExchangeBillboard* other) const {
  if (header == nullptr || billboard == nullptr || other == nullptr) return 0;
  records::QornLibClient env;
  if (billboard->FindEnvironment(GetEnvironment(), &env) != 1) return 0;
  i32 flags = 0;
  if (!FieldNumber(&env, kEnvironmentFlags, &flags)) return 0;
  return (flags & 64) != 0 ? 1 : 0;
}

// Billboard, lock and forced environment are only filled in where unset, but the ring position and
// the record are replaced. Header, address copy and lock_state are not taken over. As root ends up
// set even for an empty source, IsStillValid on the copy goes by the ring and the copy's own
// lock_state.
void QueryExchangeRequestDesc::CopyFrom(const QueryExchangeRequestDesc& source) {
  if (billboard == nullptr) billboard = source.billboard;
  if (lock_ == nullptr && source.lock_ != nullptr) SetLock(source.lock_);
  if (forced_environment == 0) forced_environment = source.forced_environment;
  ring_pos = source.ring_pos;
  ring_pos_valid = source.ring_pos_valid;
  ring_len = source.ring_len;
  own_.Clear();
  const std::vector<u8> bytes = Tx(source.root);
  if (!bytes.empty()) own_.AttachTxBuffer(const_cast<u8*>(bytes.data()), static_cast<i32>(bytes.size()), 1);
  root = &own_;
}

i32 QueryExchangeRequestDesc::IsStillValid() const {
  if (root == nullptr) {
    if (header == nullptr || !has_address_copy) return 0;
    // A different address means that the header now holds another request, whatever its state
    // says.
    if (std::memcmp(header + request::kAddressAt, address_copy.words, 32) != 0) return 0;
    const u32 state = __atomic_load_n(reinterpret_cast<const u32*>(header + request::kLockStateAt), __ATOMIC_ACQUIRE);
    if (state == request::kStateClaimable || state == request::kStateHeldForProcess) return 1;
    if (state == request::kStateHeldForOneProcess) {
      return request::LoadWord(header, request::kOwnerAt) == static_cast<u32>(plat::CurrentProcessId()) ? 1 : 0;
    }
    return 0;
  }
  if (billboard == nullptr || billboard->mall() == nullptr || !ring_pos_valid) return 0;
  std::vector<u8> ring_record;
  Ring ring = billboard->mall()->RequestRing();
  // Read without the ring lock (the read notices a writer lapping it): the record may be megabytes, and
  // holding the lock across its copy would stop every member's appends meanwhile.
  u32 cursor = ring_pos;
  if (ring.ReadNext(&cursor, &ring_record, 0) != kReadDelivered) return 0;
  const std::vector<u8> mine = Tx(root);
  const size_t l = ring_record.size();
  const size_t r = mine.size();
  const bool same_length = l == r;
  // Lengths may differ only while the ring record still has the length noted in ring_len. With
  // ring_len 100 and a held record of 5000 bytes, a ring record of 100 goes on to the comparison
  // and one of 120 is refused.
  if (!same_length && (ring_len <= 8 || l != static_cast<size_t>(ring_len))) return 0;
  // Same length: compare from the start (the tag too, unless claimed); else the inlined side file made
  // the held record longer: compare the ring record's bytes after its first 8.
  const size_t from = same_length ? (lock_state == kNotClaimed ? 0 : 4) : 8;
  // For 100 bytes on both sides this gives 100 from the start when unclaimed, or 96 from byte 4
  // when claimed, the tag being checked separately below. With a longer held record it gives 92
  // from byte 8.
  const size_t count = same_length ? l - from : static_cast<size_t>(ring_len) - 8;
  // The held record can also be shorter than ring_len, and memcmp would then read past its end.
  if (l < from + count || r < from + count) return 0;
  if (lock_state == kClaimedW && (l < 4 || std::memcmp(ring_record.data(), "QERW", 4) != 0)) return 0;
  if (lock_state == kClaimedS && (l < 4 || std::memcmp(ring_record.data(), "QERS", 4) != 0)) return 0;
  return std::memcmp(ring_record.data() + from, mine.data() + from, count) == 0 ? 1 : 0;
}

void QueryExchangeRequestDesc::PostEvent(records::QornLibClient* record, u32 flags) const {
  if ((flags & 2) != 0 || billboard == nullptr || billboard->mall() == nullptr || record == nullptr) return;
  if (root != nullptr && record->GetTxLength() >= 8) {
    const size_t n = static_cast<size_t>(record->GetTxLength());
    const u8* data = nullptr;
    i32 len = 0;
    if (!reply::Field(record->GetTxBuffer(), n, 40, &data, &len)) record->AddLong(40, static_cast<u32>(GetEnvironment()));
    // The length is fetched again because adding field 40 may have made the record longer than
    // `n`.
    if (!reply::Field(record->GetTxBuffer(), static_cast<size_t>(record->GetTxLength()), 41, &data, &len)) {
      u8 address[32] = {};
      const u8* src = nullptr;
      i32 src_len = 0;
      if (root->GetTxLength() >= 8 &&
          reply::Field(root->GetTxBuffer(), static_cast<size_t>(root->GetTxLength()), kReplyRequestAddress, &src,
                       &src_len) &&
          src_len > 0) {
        std::memcpy(address, src, std::min<size_t>(32, static_cast<size_t>(src_len)));
      }
      record->AddString(41, address, 32);
    }
  }
  billboard->mall()->PostFixedRing(2, *record);
}

// The caller gets the first reference and gives it back with Release. With a header the key has no
// "RKEY" record, even if `record` holds one; FromDescriptor takes it from root in either case.
QueryExchangeRequestKey* QueryExchangeRequestKey::FromRequest(const u8* header, records::QornLibClient* record) {
  auto* key = new QueryExchangeRequestKey;
  if (header != nullptr) {
    key->environment_ = request::LoadWord(header, request::kEnvironmentAt);
  } else if (record != nullptr && record->GetTxLength() >= 8) {
    i32 env = 0;
    if (FieldNumber(record, kEnvelopeEnvironment, &env)) key->environment_ = static_cast<u32>(env);
    record->GetSubRecord("RKEY", 0, &key->record_, 1);
  }
  return key;
}

QueryExchangeRequestKey* QueryExchangeRequestKey::FromDescriptor(const QueryExchangeRequestDesc& desc) {
  auto* key = new QueryExchangeRequestKey;
  key->environment_ = static_cast<u32>(desc.GetEnvironment());
  if (desc.root != nullptr && desc.root->GetTxLength() >= 8) desc.root->GetSubRecord("RKEY", 0, &key->record_, 1);
  return key;
}

void QueryExchangeRequestKey::Release() {
  // The count is a plain integer, so AddRef and Release on one key must not run at the same time
  // on different threads.
  if (--refs_ == 0) delete this;
}

void InitClientFromRequest(const QueryExchangeRequestDesc& desc, records::QornLibClient* client) {
  if (client == nullptr) return;
  client->SetEnvironment(static_cast<u32>(desc.GetEnvironment()));
  u8 identity[records::QornLibClient::kIdentitySize] = {};
  if (desc.header != nullptr) {
    std::memcpy(identity, desc.header + request::kAddressAt, sizeof identity);
  } else if (desc.root != nullptr && desc.root->GetTxLength() >= 8) {
    const u8* data = nullptr;
    i32 n = 0;
    if (reply::Field(desc.root->GetTxBuffer(), static_cast<size_t>(desc.root->GetTxLength()), kEnvelopeReplyTo, &data, &n) && n > 0) {
      std::memcpy(identity, data, std::min<size_t>(sizeof identity, static_cast<size_t>(n)));
    }
  }
  client->SetIdentity(identity);
}

ExchangeAddress NewAddress(QueryExchangeBillboard* billboard, u32 word) {
  ExchangeAddress a;
  if (billboard == nullptr) return a;
  const QueryExchangeBillboard::AddressTemplate& t = billboard->address_template();
  // The whole template goes in first and words 0, 1 and 4 are then replaced; copied later, it
  // would wipe out the sequence number, process id and `word`.
  std::memcpy(a.words, &t, 32);
  a.words[0] = billboard->NextAddressSequence();
  a.words[1] = static_cast<u32>(plat::CurrentProcessId());  // the sender's, as in a request's own address
  a.words[4] = word;
  return a;
}

}  // namespace lw::exchange
