// QueryExchangeRequestDesc: how a serving process refers to a request it works on: the request record
// (as read from the request ring, or a copy), its place in the ring, its header when it came through
// shared memory, the claim it holds, the environment it runs in and the billboard it belongs to.
// QueryExchangeRequestKey: a request's environment and "RKEY" record, shared by reference count.
//
// A descriptor belongs to one thread. Its request lock is shared, by reference, with the descriptors
// copied from it (and the tasks made from them), so the claim is given back exactly once.
#pragma once

#include <atomic>
#include <string>

#include "exchange/request/request_header.h"
#include "platform/types.h"
#include "records/client/qorn_lib_client.h"

namespace lw::exchange {

class QueryExchangeBillboard;
class QueryExchangeRequestLock;
class RequestDebugSink;

// Flow points of the descriptor.
constexpr u32 kFlowNoRequestFlags = 993170206;
constexpr u32 kFlowNoCallerText = 997170206;

class QueryExchangeRequestDesc {
 public:
  enum LockState : i32 { kNotClaimed = 0, kClaimedW = 1, kClaimedS = 2 };

  explicit QueryExchangeRequestDesc(QueryExchangeBillboard* billboard);
  // A descriptor of no billboard whose environment is forced; the text is cut to 65 characters.
  QueryExchangeRequestDesc(i32 forced_environment, const char* text);
  ~QueryExchangeRequestDesc();
  QueryExchangeRequestDesc(const QueryExchangeRequestDesc&) = delete;
  QueryExchangeRequestDesc& operator=(const QueryExchangeRequestDesc&) = delete;

  // The forced environment, else field 107 of the request when not 0, else the header's environment
  // word, else 0.
  i32 GetEnvironment() const;
  // Field 111 of the request, else the header's flags word, else 0 (reported).
  u32 GetFlags() const;
  // 0 with a header; 1 without a request or with one shorter than 9 bytes.
  i32 IsEmpty() const;
  // The caller text (field 112); false (reported) without a request or the field.
  bool GetCallerText(char* buffer, i32 size) const;
  // Bit value 64 of the request environment's field 111 (0 without a header or billboard).
  i32 EnvironmentHasFlag64(QueryExchangeBillboard* billboard) const;
  // Takes the source's billboard, lock (shared) and forced environment where unset here, its ring
  // position and lengths, and a copy of its request record.
  void CopyFrom(const QueryExchangeRequestDesc& source);
  // Whether the request is still held as it was taken: through the header (address and state), or
  // through the ring record (bytes, and tag by the lock state).
  i32 IsStillValid() const;
  // Adds field 40 (environment) and 41 (request address, zeros when absent) unless present, and posts
  // the record to fixed ring 2. Nothing with flags bit value 2 or without a billboard.
  void PostEvent(records::QornLibClient* record, u32 flags) const;

  // The request and where it came from.
  records::QornLibClient* root = nullptr;  // not owned (unless it is own_record())
  u32 ring_pos = 0;
  bool ring_pos_valid = false;
  u8* header = nullptr;  // not owned
  ExchangeAddress address_copy;  // the header's address as taken
  bool has_address_copy = false;
  i32 lock_state = kNotClaimed;
  i32 ring_len = 0;
  i32 forced_environment = 0;
  QueryExchangeBillboard* billboard = nullptr;

  // The debug object the descriptor reports to (or null) and the debug state it was given. The
  // descriptor registers with the object until it is destroyed or given another one.
  void SetDebug(RequestDebugSink* sink, i32 state);
  RequestDebugSink* debug_sink() const { return sink_; }
  i32 debug_state() const { return debug_state_; }

  // The descriptor's flow ring: the last kFlowRingSize flow points the request passed, for diagnostics.
  // Any thread may record.
  static constexpr u32 kFlowRingSize = 512;
  // Records the point unless `level` (> 0) is above both the descriptor's flow level and the debug
  // object's level (20 without a debug object).
  void RecordFlowAtLevel(i32 level, u32 flow_point);
  // Records the point; with a debug object, and the descriptor's flow level at 8 or more or the debug
  // object's at 7 or more, also a line of its trace.
  void RecordFlow(u32 flow_point);
  // A "QERD" record (started unless `out` already holds one): 121 the flow counter (-1 before the first
  // point), 120 once per stored point, newest first; the request record embedded when `level` >= 7.
  void WriteFlowRing(records::QornLibClient* out, i32 level) const;
  void SetFlowLevel(i32 level) { flow_level_.store(level, std::memory_order_relaxed); }
  i32 flow_level() const { return flow_level_.load(std::memory_order_relaxed); }

  // The lock held for the request (a reference is taken).
  void SetLock(QueryExchangeRequestLock* lock);
  QueryExchangeRequestLock* lock() const { return lock_; }
  const std::string& text() const { return text_; }
  records::QornLibClient& own_record() { return own_; }

 private:
  QueryExchangeRequestLock* lock_ = nullptr;
  std::string text_;
  records::QornLibClient own_;
  RequestDebugSink* sink_ = nullptr;
  i32 debug_state_ = 0;
  std::atomic<i32> flow_level_{0};
  // How many points were ever recorded (the counter written out is this - 1, as a 32-bit word); the
  // newest sits in slot (recorded - 1) mod kFlowRingSize. Bit 63 is set while a point is being stored:
  // the count moves on only once its slot holds the point, so no slot past the count is ever read, and
  // the ring need not be cleared when the descriptor is made (a serving loop makes one per request).
  std::atomic<u64> flow_recorded_{0};
  u32 flow_ring_[kFlowRingSize];
};

class QueryExchangeRequestKey {
 public:
  // From a header (environment = its word 372), else from a request record (field 107 and its first
  // embedded "RKEY" record), else empty.
  static QueryExchangeRequestKey* FromRequest(const u8* header, records::QornLibClient* record);
  static QueryExchangeRequestKey* FromDescriptor(const QueryExchangeRequestDesc& desc);
  void AddRef() { ++refs_; }
  // Destroys the key when the last reference goes.
  void Release();
  u32 environment() const { return environment_; }
  records::QornLibClient& record() { return record_; }

 private:
  QueryExchangeRequestKey() = default;
  ~QueryExchangeRequestKey() = default;
  u32 environment_ = 0;
  records::QornLibClient record_;
  i32 refs_ = 1;
};

// Makes `client` speak for the descriptor's request (for a request sent on its behalf): the request's
// environment (GetEnvironment) and its caller identity, the header's bytes 8-43 when there is a header,
// else the request record's field 110.
void InitClientFromRequest(const QueryExchangeRequestDesc& desc, records::QornLibClient* client);

// A fresh request address of the billboard: the template with the next sequence number and `word` as
// its fifth word.
ExchangeAddress NewAddress(QueryExchangeBillboard* billboard, u32 word);

}  // namespace lw::exchange
