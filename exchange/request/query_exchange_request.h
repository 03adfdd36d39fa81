// QueryExchangeRequest: one request of this process in flight through the mall. The request record goes
// into the request ring inside a "QERQ" envelope (or, above an eighth of the ring, into a side file the
// envelope names), the servers' bucket event is pulsed, and the request waits for its "QERP" reply in
// the reply ring: embedded, in a reply file, or in acknowledged parts. When the server that claimed it
// ends, the request is put back for another server; it gives up or expires cleanly.
//
// A collecting request ("QERM") asks every server that cares to answer: the answers are gathered into one
// "ARAY" record until its deadline (8 s from SetCollecting) passes.
//
// No failure reads as success: whenever no reply was taken, Execute returns 0 and the main reply is a
// "QERR" record whose field 20 says why. Every wait is bounded (RequestSettings): a request that no
// server takes ends at its caller's deadline, or, when the caller set none, at the exchange's own (also
// when its record left the request ring unclaimed), so a server that works on a request without claiming
// it (TakeS / TakeW) must answer within that time. A cancel callback, or
// the end of the request this one is made for (its parent descriptor), ends the wait early. One thread
// uses a request object.
#pragma once

#include <cstddef>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "exchange/request/request_header.h"
#include "platform/types.h"
#include "records/client/qorn_lib_client.h"
#include "records/codec/byte_range.h"

namespace lw::exchange {

class QueryExchangeBillboard;
class QueryExchangeRequestDesc;
namespace internal {
class RequestRun;
}  // namespace internal

// Bounds of the waits that would otherwise have none.
struct RequestSettings {
  u32 publish_wait_ms = 30000;     // Acquire's wait for the billboard to be published
  // The exchange's own deadline: a request no server has claimed for this long (since it was sent, or
  // put back after its server ended), whether its record still stands in the request ring or has left
  // it, is ended with "QERR" ("No server took the request"). It bounds only a wait the caller left
  // without a deadline: a request with a deadline of its own waits to it, however long. A collecting
  // request is not held to it either (it has a deadline of its own).
  u32 unserved_wait_ms = 120000;
  u32 part_wait_ms = 60000;        // each reply part, when no deadline comes first
  // The misses rule in all, once the own record left the ring: for a wait the caller left without a
  // deadline (a caller's deadline ends the wait however long it is).
  u32 lost_record_wait_ms = 300000;
  u32 collect_wait_ms = 8000;        // a collecting request that has no deadline of its own
};
RequestSettings GetRequestSettings();
void SetRequestSettings(const RequestSettings& settings);

// The requests' deadlines are read on the process clock's calendar (platform/clock.h).

// Flow points.
constexpr u32 kFlowAppendRefused = 990170206;
constexpr u32 kFlowEmptyReply = 1801170209;

// The name a request of this tag carries when the caller gives none (empty for tags without one).
std::string RequestNameFor(const u8* record, size_t n);
// Bits 0-15: the sum of the name's bytes as signed characters; bits 16-23: its length, at most 255.
u32 NameSummary(const char* name, size_t length);
// The key a request's own records and its replies carry: a hash of its address (never 0).
u32 RequestKey(const ExchangeAddress& address);
// Changes the low five bits of the address's last byte so that the key's low five bits (the bit by which
// the reply event wakes the request's client) are those of `bits`.
void SteerKeyBits(ExchangeAddress* address, u32 bits);

// How many request-sender workers of the process are busy (atomic); each change returns the new count.
i32 IncrementActiveWorkerCount();
i32 DecrementActiveWorkerCount();
i32 ActiveWorkerCount();

class QueryExchangeRequest {
 public:
  // A ready request of the billboard: it waits (bounded) until the billboard is published; null when
  // it is not by then or has no mall.
  static std::unique_ptr<QueryExchangeRequest> Acquire(QueryExchangeBillboard* billboard);
  explicit QueryExchangeRequest(QueryExchangeBillboard* billboard);
  ~QueryExchangeRequest();
  // A thread makes and ends its requests one after another: the block of its last request object is kept
  // for its next. The blocks come from the global operator new and go back to the global operator delete,
  // so a request deleted through those (by code built against an earlier header) is released rightly.
  static void* operator new(size_t bytes);
  static void operator delete(void* block, size_t bytes) noexcept;
  QueryExchangeRequest(const QueryExchangeRequest&) = delete;
  QueryExchangeRequest& operator=(const QueryExchangeRequest&) = delete;

  // The request record.
  records::QornLibClient& Record() { return own_; }
  void AttachTx(const records::QornLibClient& client);
  void AttachTxBytes(const u8* data, i32 length);
  // The client whose caller address the reply goes back to.
  void BindClient(records::QornLibClient* client) { bound_ = client; }
  void SetEnvironment(u32 environment) { environment_ = environment; }
  void SetText(const char* text);
  // Deadline 0 (index 0) or 1 as a UTC time; other indexes change nothing.
  void SetDeadline(int index, time_t utc);
  void SetDeadlineIn(int index, i64 ms);
  void SetQueueWord(u32 word);
  void SetFlags(u32 flags);
  // The address replies are said to go back to (field 110), in place of the request's own. A bound client
  // with a caller address overrides it.
  void SetReplyAddress(const ExchangeAddress& address);
  // A collecting request: the envelope becomes "QERM", the answers are gathered into an "ARAY" record,
  // and deadline 0 is set 8 seconds from now.
  void SetCollecting();
  bool collecting() const { return collecting_; }
  // Asked on every pass of the wait: non-zero ends the wait (the request gives up).
  using CancelCallback = std::function<i32(QueryExchangeRequest&)>;
  void SetCancelCallback(CancelCallback cancel) { cancel_ = std::move(cancel); }
  // The request this one is made on behalf of: once it is no longer held as it was taken, this one gives
  // up. Not owned; it must outlive Execute.
  void SetParent(const QueryExchangeRequestDesc* parent) { parent_ = parent; }
  // A segment of this process's requests that goes with this request (released with it).
  void SetSegment(u32 number) { segment_ = number; }

  // Sends the request and waits for its reply: 1 when a reply was taken (for a collecting request: when
  // answers were gathered), else 0 with a "QERR" reply.
  i32 Execute(const char* name);
  // 1 when Execute took a reply (or gathered answers), else 0.
  i32 Run(const char* name) { return Execute(name) != 0 ? 1 : 0; }
  // Whether the request's name is qualified: for "BUCK", "PINB" and a named "DATI" request, 1 when the
  // name holds a '.', 0 when not or when it is empty; 1 for every other request.
  i32 HasQualifiedName() const;
  // Gives back the replies and the header; the request cannot be executed again.
  void ReleaseReplies();

  // The main reply (the "QERP" reply's record, the "ARAY" of a collecting request, or "QERR"), and the
  // side reply.
  records::ByteRange MainReply() const;
  records::ByteRange SideReply() const;
  void CopyReplyTo(records::QornLibClient* client) const;

  const ExchangeAddress& address() const { return address_; }
  // The request header, for reading (only this class and its lock write it).
  const u8* header() const { return header_; }
  u32 ring_position() const { return own_pos_; }
  bool sent() const { return sent_; }

 private:
  friend class internal::RequestRun;  // the steps of Execute

  void Fail(const char* reason);
  // The own ring record becomes "QERD" (from "QERM" or "QERQ", then "QERS" or "QERW"), so no server
  // takes it up; a server that held the claim is woken from its acknowledgement wait to see it.
  void MarkDone();
  // The wait ends early: the record is marked done; a collecting request keeps what it gathered.
  i32 GiveUp(const char* reason);
  // The deadline passed: the record is marked done, claimed or not (its server stops); a collecting
  // request keeps what it gathered.
  i32 Expire();
  // A reason to stop waiting (the cancel callback, or a parent no longer held), or null.
  const char* StopReason();
  // Adds a collecting request's answer (one that is not a whole record is left out, reported).
  void Collect(const u8* record, size_t n);
  void Acknowledge();
  // Wakes a server waiting for this request's acknowledgements, so that it looks at the record again.
  void WakeReplyWaiters();
  // 1: done (reply taken), 0: failed (reason set), -1: go on waiting.
  // `reply` may be taken over as the main reply's storage.
  i32 HandleReply(std::vector<u8>& reply, u32* cursor);
  i32 ReadParts(const std::vector<u8>& first, u32* cursor);
  // The main reply is main_reply_[main_at_, main_at_ + main_len_).
  void SetMainReply(std::vector<u8>&& storage, size_t at, size_t length);
  void SetMainReplyCopy(const u8* data, size_t length);
  // The next "QERP" of this request, bounded: read, none (loss, time-out, stop), or none because its
  // server ended and the request was put back for another.
  enum PartWait { kPartRead, kPartNone, kPartRequeued };
  PartWait NextReplyPart(u32* cursor, std::vector<u8>* out);
  // Puts the own record back for another server (its server ended) and wakes the servers.
  void Requeue();
  // The caller's deadline that ends the wait (the earlier of deadline 0 and deadline 1 with its gate
  // open); false when there is none.
  bool CallerDeadline(time_t* at) const;
  // Whether a deadline was set at all: without one, no pass of a wait reads the calendar for it.
  bool HasCallerDeadline() const { return has_deadline_[0] || has_deadline_[1]; }
  bool Expired(time_t now) const;
  // The exchange's own deadline passed while no server holds the record (its tag as read now): 0 (with
  // "QERR") when the request ends, -1 when the wait goes on (a server took it just now, or the record
  // was found done without a claim for the first time: its reply may still be in the ring).
  i32 EndUnserved(u32 tag);

  QueryExchangeBillboard* billboard_;
  u8* header_ = nullptr;
  ExchangeAddress address_;
  ExchangeAddress reply_address_;
  bool has_reply_address_ = false;
  bool collecting_ = false;
  // The "ARAY" of a collecting request, made when the request becomes one (SetCollecting) and ended with
  // it: most requests never collect, and a client made and ended for nothing cost each of them more than
  // its envelope. In a union so that its place and size stay those older programs compiled in.
  union {
    records::QornLibClient collected_;
  };
  CancelCallback cancel_;
  const QueryExchangeRequestDesc* parent_ = nullptr;
  u64 next_parent_check_ns_ = 0;
  const char* stopped_ = nullptr;  // why the wait for a part was ended early
  u32 segment_ = 0;
  int bucket_ = 8;   // the bucket event the request was announced on
  u32 server_ = 0;   // the process that claimed the request, once known
  u64 unserved_since_ns_ = 0;  // since when no server has held the request
  u32 done_unclaimed_seen_ = 0;  // idle checks past that deadline that found the record done, unclaimed
  u32 key_ = 0;
  records::QornLibClient own_;
  records::QornLibClient* bound_ = nullptr;
  u32 environment_ = 0;
  std::string text_;
  bool has_deadline_[2] = {false, false};
  time_t deadline_[2] = {0, 0};
  std::vector<u8> main_reply_;
  size_t main_at_ = 0;
  size_t main_len_ = 0;
  std::vector<u8> read_buf_;  // ring reads
  std::vector<u8> side_reply_;
  std::string request_file_;
  u32 own_pos_ = 0;
  bool sent_ = false;
  bool ack_wanted_ = false;
};

}  // namespace lw::exchange
