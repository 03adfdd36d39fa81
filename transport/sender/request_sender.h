// RequestSender: library code fires a request record at the data server, either at once on the
// caller's thread or through the process-wide send queue that up to four worker threads serve. The
// request is built with the caller identity of the incoming request it is made for (a descriptor), sent
// through the client transact, and the answer is copied into the caller's record buffer.
//
// The queue: 256 slots taken first-free under a process-local timed lock (a wait of at most 200 ms,
// after which the send goes on the caller's thread); the first queued request starts a worker, the one
// that fills slot 8 two more while fewer than three run. Idle workers look at the slots every 200 ms,
// and a queued request wakes one at once. A worker that finds nothing for its idle budget
// decides to end, and lowers the worker count, under the queue lock after a last look at the slots, so
// a request queued meanwhile always finds a worker or starts one.
//
// A queued sender's reply buffer is written by a worker: the caller keeps it alive and leaves it alone
// until the answer is in (an asynchronous caller gets no signal of that: do not use a reply buffer with
// an asynchronous send unless something else tells you the answer has come).
#pragma once

#include <memory>

#include "exchange/request/request_desc.h"
#include "platform/types.h"
#include "records/client/qorn_lib_client.h"
#include "records/client/qorn_lib_error_block.h"
#include "records/client/qorn_lib_request_address.h"

namespace lw::transport {

// An extra field of a sender's request: 'E' a 32-bit number (`number`), 's' `length` bytes at `data`;
// another letter, or an id below 1, adds nothing.
struct RequestField {
  i32 id = 0;
  char type = 0;
  u32 number = 0;
  const void* data = nullptr;
  i32 length = 0;
};

class RequestSender {
 public:
  enum SendFlag : u32 {
    kAsync = 1,       // through the queue
    kSelfDelete = 2,  // the sender deletes itself (and its request) once sent
    kAlsoAsync = 4,   // asks for the queue too
  };

  // A "BUCK" request with text field 3 = name (and the extra field).
  RequestSender(const exchange::QueryExchangeRequestDesc* desc, const char* name);
  RequestSender(const exchange::QueryExchangeRequestDesc* desc, const char* name, const RequestField& extra);
  // A request of `tag` with the name in text field 3, or field 8 for "DATI".
  RequestSender(const exchange::QueryExchangeRequestDesc* desc, const char* tag, const char* name);
  RequestSender(const exchange::QueryExchangeRequestDesc* desc, const char* tag, const char* name,
                const RequestField& extra);
  // A copy of the source's whole transmit data.
  RequestSender(const exchange::QueryExchangeRequestDesc* desc, const records::QornLibClient& source);
  ~RequestSender();
  RequestSender(const RequestSender&) = delete;
  RequestSender& operator=(const RequestSender&) = delete;

  // Transacts on this thread and copies the answer into `reply` (when given). 0 without a request, else
  // 1 whatever the transact gave: its result and error block stay here (transact_result(),
  // error_block()), and a failed transport leaves its "QERR" answer in the reply.
  i32 SendSync(records::QornLibClient* reply, i32 ignored = 0);
  // 2 queued, 1 sent on this thread, 0 no request (with kSelfDelete the sender is then gone).
  i32 Send(records::QornLibClient* reply, u32 flags);
  // One worker pass on the caller's thread: 1 when a queued sender was sent.
  static i32 ServeOne();
  // Destroys a heap sender (the request goes with it).
  static void Delete(RequestSender* sender) { delete sender; }

  records::QornLibClient* request() { return request_.get(); }
  u32 send_flags() const { return flags_; }
  // The reply buffer stored with the last asynchronous Send.
  records::QornLibClient* queued_reply() const { return reply_; }
  i32 transact_result() const { return transact_result_; }
  const records::QornLibErrorBlock& error_block() const { return *error_; }

 private:
  void Build(const exchange::QueryExchangeRequestDesc* desc);
  void AddExtra(const RequestField& extra);

  std::unique_ptr<records::QornLibClient> request_;
  u32 flags_ = 0;
  records::QornLibClient* reply_ = nullptr;
  i32 transact_result_ = 0;
  std::unique_ptr<records::QornLibErrorBlock> error_;
};

// A transact senders may use in place of the client transact (set through transport/testing).
using SenderTransact = i32 (*)(records::QornLibClient* client, records::QornLibErrorBlock* status,
                               records::QornLibRequestAddress* address);
struct SenderQueueSettings {
  u32 lock_wait_ms = 200;  // the queue lock, and a worker's sleep between idle passes
  u32 idle_passes = 100;   // a worker ends after this many in a row
  // Room for settings added later, as ServerSettings' (exchange/server/server_settings.h): a new member
  // takes its place from here and reads 0 as "as before", so the struct keeps its size.
  u32 reserved[6] = {};
};
static_assert(sizeof(SenderQueueSettings) == 32, "SenderQueueSettings keeps its size: new members come out of reserved");

// Facts of the queue.
SenderQueueSettings GetSenderQueueSettings();
i32 ActiveSenderWorkers();
i32 QueuedSenders();
constexpr i32 kSenderQueueSlots = 256;

}  // namespace lw::transport
