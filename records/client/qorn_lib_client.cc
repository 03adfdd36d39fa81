// QornLibClient construction, lifetime, Clear, and the members that act on more than one part: installing
// a reply, attaching a transmit buffer, and the in-place edits after which the reply side's remembered
// walk is dropped. The reply side's and its reply-set table's constructors and destructors are here too
// (they stay out of line for programs that call them): a client is made and ended with every request, on
// both sides of the exchange, and in one unit the compiler makes and ends one in one piece.
#include "records/client/qorn_lib_client.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "records/client/qorn_lib_column_def.h"
#include "records/client/qorn_lib_reply_set.h"
#include "records/client/reply_set_block_internal.h"
#include "records/codec/record_memory.h"

namespace lw::records {

ReplySetTable::ReplySetTable() {
  new (&sets_) GivenSets();
  // The layout programs built against 2.1 rely on (reply_set_table.h).
  static_assert(sizeof(ReplySetTable) == 200);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
  static_assert(offsetof(ReplySetTable, count_) == 0);
  static_assert(offsetof(ReplySetTable, noRowSlots_) == 80);
#pragma GCC diagnostic pop
}

ReplySetTable::~ReplySetTable() {
  // Most tables (one in every client) never made a row set or were given one: then the check is all, and
  // runs before anything that would need the letting go's registers.
  if (block_ == nullptr && internal::NeverUsedSetMap(sets_)) return;
  [this]() __attribute__((noinline)) {
    internal::DeleteReplySetBlock(block_, blockSize_);
    if (!internal::NeverUsedSetMap(sets_)) sets_.~GivenSets();
  }();
}

// Each test is a compare and a branch on a member the parts' destructors read next: on the road where
// all of them hold, the compiler knows every one of those pointers is null and leaves the frees out.
inline bool ReplySetTable::HoldsNothing() const {
  return block_ == nullptr && rows_.data() == nullptr && spans_.data() == nullptr && noRowSlots_.data() == nullptr &&
         internal::NeverUsedSetMap(sets_);
}

inline bool ClientReply::HoldsNothing(const ClientWriter& home) const {
  // A receive buffer in the transmit side's inline block is not a heap block.
  return (start_ == nullptr || start_ == home.InlineBlock()) && hitCache_ == nullptr && retired_.data() == nullptr &&
         retired_.empty() && columns_.data() == nullptr && columns_.empty() && replySets_.HoldsNothing();
}

inline bool ClientReply::ClearIfHoldingNothing() {
  if (hitCache_ != nullptr || replySets_.Count() != 0 || !retired_.empty() || !columns_.empty()) return false;
  end_ = start_;
  hitIndex_ = hitOffset_ = 0;
  return true;
}

namespace internal {
namespace {

// Clear's steps, inline here so that the copying attach (one for every request, on both sides of the
// exchange) takes them in place. A client cleared for reuse mostly holds no owned reply, reply sets,
// columns, retired blocks or remembered walk: then clearing is a few checks and stores, with no call that
// would make the caller keep its arguments in saved registers; the letting go runs out of line.
inline void ClearParts(ClientCallState& call, ClientReply& rx, ClientWriter& tx) {
  if (call.GetOwnedReply() == nullptr && rx.ClearIfHoldingNothing()) [[likely]] {
    call.ResetEndOfData();
    call.SetTransportFlags(0);
  } else {
    [&call, &rx]() __attribute__((noinline)) {
      call.Clear();
      rx.Clear();
    }();
  }
  tx.Clear();
}

}  // namespace
}  // namespace internal

ClientReply::ClientReply() = default;
ClientReply::~ClientReply() = default;

// Flattened: the parts' constructors inline, the client is made in one run of stores.
[[gnu::flatten]] QornLibClient::QornLibClient() {}

QornLibClient::QornLibClient(QornLibHostDescription* host) { call_.SetHost(host); }

QornLibClient::QornLibClient(const u8* identity, QornLibClient* request) {
  if (identity) {
    call_.InitFromIdentityRecord(identity);
  } else if (request) {
    call_.InitFromRequest(request);
  }
}

QornLibClient::QornLibClient(const u32* environment, const u8* identity, QornLibClient* request) {
  if (environment) call_.SetEnvironment(*environment);
  if (identity) call_.InitFromIdentityRecord(identity);
  if (request) call_.InitFromRequest(request);
}

[[gnu::flatten]] QornLibClient::~QornLibClient() {
  // Most clients end without ever having held a heap block (a request's record in the inline block, the
  // serving step's copy that was never written): for them the parts' destructors find nothing, and the
  // end is a run of checks with no register kept. The rest let go out of line and leave parts that hold
  // nothing, so that the parts' destructors find nothing on that road either.
  const auto holdsNothing = [this]() {
    const u8* tx = tx_.GetTxBuffer();
    return (tx == nullptr || tx == tx_.InlineBlock()) && call_.GetOwnedReply() == nullptr &&
           call_.GetAttachment() == nullptr && rx_.HoldsNothing(tx_);
  };
  if (!holdsNothing()) [[unlikely]] {
    [this]() __attribute__((noinline)) {
      // The owned reply goes first, as it always has (the rest of what Clear resets ends with the
      // client). The reply sets, retired blocks and columns that Clear would free go with the reply
      // side's members, and none of them reads the buffers as it goes.
      call_.DropOwnedReply();
      rx_.Release(tx_);
      tx_.Release();
      call_.~ClientCallState();
      new (&call_) ClientCallState();
      rx_.~ClientReply();
      new (&rx_) ClientReply();
      tx_.ResetMembers();
    }();
  }
  if (!holdsNothing()) __builtin_unreachable();
}

void QornLibClient::ResetMembers() {
  call_.ResetMembers();
  rx_.ResetMembers();
  tx_.ResetMembers();
}

void QornLibClient::Clear() { internal::ClearParts(call_, rx_, tx_); }

void QornLibClient::SetReply(const u8* data, i32 length) {
  // A failed allocation leaves an empty reply and a failed call, never a half-installed buffer.
  u8* reply = NewReplyBuffer(data ? length : 0);
  if (reply) std::memcpy(reply, data, static_cast<size_t>(length));
}

u8* QornLibClient::NewReplyBuffer(i32 length) {
  u8* reply = rx_.NewBuffer(length, tx_);
  if (!reply && length > 0) call_.NoteFailed();
  if (reply) tx_.ForgetOpenRecord();
  return reply;
}

i32 QornLibClient::AppendReply(ByteRange block) {
  const i32 appended = rx_.Append(block, tx_);
  if (appended >= 0) return appended;
  call_.NoteFailed();
  return 1;
}

u8* QornLibClient::ReplyRoom(i32 n, i32 written) {
  bool failed = false;
  u8* room = rx_.Room(n, written, tx_, &failed);
  if (failed) call_.NoteFailed();
  return room;
}

void QornLibClient::SetBufferFlags(u32 flags) {
  if (tx_.SetBufferFlags(flags)) rx_.Forget(tx_);
}

void QornLibClient::AttachTxBuffer(u8* data, i32 length, i32 copy) {
  const bool clears = copy || !data || length < 8;
  // A request's record attached by copy to a client that holds nothing to let go of (one for every
  // request, on both sides of the exchange): Clear's stores in place and a jump, with no register kept.
  if (clears && call_.GetOwnedReply() == nullptr && rx_.ClearIfHoldingNothing()) [[likely]] {
    call_.ResetEndOfData();
    call_.SetTransportFlags(0);
    tx_.Clear();
    tx_.AttachTxBuffer(data, length, copy);
    return;
  }
  [](QornLibClient* self, u8* data, i32 length, i32 copy, bool clears) __attribute__((noinline)) {
    if (clears) {
      internal::ClearParts(self->call_, self->rx_, self->tx_);
    } else {
      // Even the same buffer attached again may hold other records now (Clear forgets the walk too).
      self->rx_.DropSubRecordCache();
    }
    self->tx_.AttachTxBuffer(data, length, copy);
  }(this, data, length, copy, clears);
}

i32 QornLibClient::SetAllLongs(u32 id, i32 value) {
  const i32 count = tx_.SetAllLongs(id, value);
  if (count) rx_.DropSubRecordCache();
  return count;
}

u32 QornLibClient::RemoveField(u32 id, i32 occurrence) {
  const u32 removed = tx_.RemoveField(id, occurrence);
  if (removed) rx_.DropSubRecordCache();
  return removed;
}

void QornLibClient::RemoveEmbeddedRecord(const QornLibClient* record) {
  if (tx_.RemoveEmbeddedRecord(record)) rx_.DropSubRecordCache();
}

i32 QornLibClient::PatchTxWord(i32 offset, u32 value) {
  const i32 patched = tx_.PatchTxWord(offset, value);
  if (patched >= 0) rx_.DropSubRecordCache();
  return patched;
}

i32 QornLibClient::ReadRecordFromFile(FILE* file) {
  u32 length = 0;
  const i32 checked = ClientWriter::CheckRecordInFile(file, &length);
  if (checked != 1) return checked;
  Clear();
  tx_.ReadRecord(file, length);
  return 1;
}

void QornLibClient::SetTxLength(i32 which, i32 length) {
  if (tx_.SetTxLength(which, length)) rx_.DropSubRecordCache();
}

void QornLibClient::SetWrittenRecord(i32 length) {
  tx_.SetWrittenRecord(length);
  rx_.DropSubRecordCache();
}

}  // namespace lw::records
