// The exchange road of the client transact: when this process has a billboard, the request goes through
// the query exchange's request objects. The exchange's request objects come later than the transact,
// so they are reached through the two interfaces below, which the exchange's client side registers.
// Until one is registered the road uses the exchange's own request objects (exchange_request_road.h),
// which serve the process's published billboard only (the caller gets logical error 4 otherwise).
// Tests register an in-process stand-in.
//
// Thread-safe: the registration is atomic; a registered road must stay alive while it is registered.
#pragma once

#include <ctime>

#include "platform/types.h"
#include "records/client/qorn_lib_client.h"
#include "records/client/qorn_lib_request_address.h"
#include "records/codec/byte_range.h"

namespace lw::exchange {
class QueryExchangeBillboard;
}  // namespace lw::exchange

namespace lw::transport {

// One request object, between Acquire and Release.
class ExchangeRequest {
 public:
  // The client whose request this is (the reply goes back to it).
  virtual void BindClient(records::QornLibClient* client) = 0;
  virtual void SetEnvironment(u32 environment) = 0;
  // The request's own record buffer, which carries the request.
  virtual records::QornLibClient* Buffer() = 0;
  // The UTC time after which the request is given up.
  virtual void SetDeadline(time_t utc) = 0;
  virtual void SetQueueWord(uintptr_t queueWord) = 0;
  // Sends the request and returns once the reply is in or the request was given up.
  virtual void Execute(const char* name) = 0;
  // The multi-part "ARAY" reply the exchange assembled, or null.
  virtual records::QornLibClient* MultiPartReply() = 0;
  // The reply located in the descriptor's reply block; empty when the descriptor says no reply (or
  // there is no descriptor).
  virtual records::ByteRange LocatedReply() = 0;
  // Hands over the owned reply object (a heap client), or null.
  virtual records::QornLibClient* TakeOwnedReply() = 0;
  // Back to the request cache; the object is not used afterwards.
  virtual void Release() = 0;

 protected:
  ~ExchangeRequest() = default;
};

class ExchangeRoad {
 public:
  // A request object for the billboard, or null when none can be had.
  virtual ExchangeRequest* Acquire(lw::exchange::QueryExchangeBillboard* billboard) = 0;

 protected:
  ~ExchangeRoad() = default;
};

// SetExchangeRoad returns the road registered before (null for none); GetExchangeRoad the registered road,
// else the built-in one.
ExchangeRoad* SetExchangeRoad(ExchangeRoad* road);
ExchangeRoad* GetExchangeRoad();


// The deadline for a time-out: now + max(1, (timeoutMs + 500) / 1000) seconds; false (no deadline) for a
// time-out of 0 or less.
bool ExchangeDeadline(time_t now, i32 timeoutMs, time_t* deadline);

// The request's name, chosen by its first tag: "BUCK" its field 3, "PINB" and "PIND" field 19, "CHPQ"
// field 110; otherwise empty. At most kExchangeNameMax characters, read from the transmit record.
inline constexpr i32 kExchangeNameMax = 98;
void ExchangeRequestName(records::QornLibClient* client, char name[kExchangeNameMax + 1]);

// The exchange road for a client of a process with a billboard. 1 when a request object was had (the
// reply, possibly "QERR", is in the client); 0 when none.
i32 ExchangeTransact(records::QornLibClient* client, lw::exchange::QueryExchangeBillboard* billboard,
                     records::QornLibRequestAddress* address);

}  // namespace lw::transport
