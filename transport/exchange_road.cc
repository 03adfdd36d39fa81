/*
 * Carries a client's transmit record through a request object and brings the reply back into the
 * same client. ExchangeTransact picks the road, acquires a request, attaches the record, sets the
 * deadline and name, executes, then moves the replies over. Once a request is acquired, each path
 * out releases it and returns 1, with local refusals turned into a "QERR" reply. The registered
 * road is the one piece of state shared between calls.
 */
#include "transport/exchange_road.h"

#include "transport/exchange_request_road.h"

#include <atomic>
#include <cstring>

#include "foundation/system/checked_copy.h"
#include "foundation/values/rstring.h"
#include "platform/clock.h"
#include "records/codec/field_head.h"
#include "records/codec/field_iterator.h"
#include "transport/pipe_reply.h"
#include "transport/base/transport_flow.h"

namespace lw::transport {
namespace {

std::atomic<ExchangeRoad*> g_road{nullptr};

// Compares four bytes without a length check, so the caller must have made sure they exist. 0
// means the tag has no name field.
u32 NameField(const u8* tx) {
  if (std::memcmp(tx, "BUCK", 4) == 0) return 3;
  if (std::memcmp(tx, "PINB", 4) == 0 || std::memcmp(tx, "PIND", 4) == 0) return 19;
  if (std::memcmp(tx, "CHPQ", 4) == 0) return 110;
  return 0;
}

}  // namespace

ExchangeRoad* SetExchangeRoad(ExchangeRoad* road) { return g_road.exchange(road); }
ExchangeRoad* GetExchangeRoad() {
  ExchangeRoad* road = g_road.load(std::memory_order_acquire);
  return road != nullptr ? road : BuiltInExchangeRoad();
}

bool ExchangeDeadline(time_t now, i32 timeoutMs, time_t* deadline) {
  if (timeoutMs <= 0) return false;
  // Rounds to the nearest second, in 64 bits so that adding 500 can't overflow: 1499 gives 1, 1500
  // gives 2, and 200 gives 0, which the next line raises to 1.
  i64 seconds = (static_cast<i64>(timeoutMs) + 500) / 1000;
  if (seconds < 1) seconds = 1;
  *deadline = now + static_cast<time_t>(seconds);
  return true;
}

void ExchangeRequestName(records::QornLibClient* client, char name[kExchangeNameMax + 1]) {
  name[0] = 0;
  const i32 txLength = client->GetTxLength();
  if (txLength < 8) return;
  const u8* tx = client->GetTxBuffer();
  const u32 field = NameField(tx);
  if (field == 0) return;
  // The first record's fields, never past what was written.
  u32 recordLength = records::wire::LoadRecordLength(tx);
  // A stated length that is too small or beyond the written bytes is replaced by the written
  // length, so the field search stays inside the buffer: with 40 bytes written, 4 or 900 both
  // become 40.
  if (recordLength < 8 || recordLength > static_cast<u32>(txLength)) recordLength = static_cast<u32>(txLength);
  records::FieldView found;
  if (!records::FindField(records::FieldsAfterHeader(tx, tx + recordLength), field, &found)) return;
  foundation::RString text = records::QornLibClient::FieldToRString(found.data, found.length, found.type);
  const char* s = text.GetText();
  // Longer text is cut at 98 characters, which leaves name[98] for the terminator.
  const size_t n = s ? strnlen(s, kExchangeNameMax) : 0;
  if (n) std::memcpy(name, s, n);
  name[n] = 0;
}

i32 ExchangeTransact(records::QornLibClient* client, lw::exchange::QueryExchangeBillboard* billboard,
                     records::QornLibRequestAddress* address) {
  ExchangeRoad* road = GetExchangeRoad();
  ExchangeRequest* request = road ? road->Acquire(billboard) : nullptr;
  if (!request) return 0;
  request->BindClient(client);
  if (client->GetEnvironment() != 0) request->SetEnvironment(client->GetEnvironment());

  records::QornLibClient* buffer = request->Buffer();
  const i32 length = client->GetTxLength();
  buffer->Clear();
  const u8* source = length > 0 ? client->GetTxBuffer() : nullptr;
  if (client->GetWriteFault()) {
    // A client whose writers failed holds an incomplete record: it is never sent.
    ReportFlow(kFlowIncompleteRequest, 0, kFlowKindNoCode);
    SetQerrReply(client);
    request->Release();
    return 1;
  }
  if (length > 0) {
    // Growing comes first, so that the check sees the destination as grown.
    if (!buffer->GrowTx(length + 1, 0) ||
        !foundation::CheckCopyArgs("QornLibClient::AttachTxBuffer", buffer->GetTxBuffer(), source, length)) {
      ReportFlow(kFlowExchangeCopyRefused, 0, kFlowKindNoCode);
      SetQerrReply(client);
      request->Release();
      return 1;
    }
    buffer->AttachTxBuffer(const_cast<u8*>(source), length, 1);
  }

  if (address) {
    time_t deadline;
    if (ExchangeDeadline(static_cast<time_t>(plat::WallClockSeconds()), address->timeoutMs, &deadline)) {
      request->SetDeadline(deadline);
    }
  }
  char name[kExchangeNameMax + 1];
  ExchangeRequestName(client, name);
  if (address) request->SetQueueWord(address->exchangeTask);

  request->Execute(name);

  // A multi-part reply object takes precedence: even when it is empty, the located reply is not
  // consulted.
  if (records::QornLibClient* multi = request->MultiPartReply()) {
    if (multi->GetTxLength() > 0) client->SetReply(multi->GetTxBuffer(), multi->GetTxLength());
  } else {
    records::ByteRange located = request->LocatedReply();
    if (!located.empty()) client->SetReply(located.data(), static_cast<i32>(located.size()));
  }
  if (records::QornLibClient* owned = request->TakeOwnedReply()) client->AttachOwnedReply(owned);
  // Must stay last: the built-in road's Release destroys the exchange request that the located
  // bytes come from.
  request->Release();
  return 1;
}

}  // namespace lw::transport
