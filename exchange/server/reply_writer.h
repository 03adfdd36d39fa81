// The posting of a "QERP" reply: the reply envelope with the request's address, a side record inline or
// in a reply file, the main record embedded, in a reply file or in parts of an eighth of the reply ring;
// a large reply is paced by the client's acknowledgements under the machine's reply mutex, and a paced
// one of a few megabytes that would go embedded streams in smaller parts instead.
//
// Every wait is bounded (ServerSettings): the reply mutex (then the reply goes unpaced, reported), and
// each acknowledgement, which a few thousand pause hints first and then a futex wait on the reply ring's
// ReplyCounter await. Both are awaited in slices that test whether the client still lives and, when the
// request's ring record is known (`mark`), whether the client gave the request up (marked it "QERD";
// a client of this build does so at once when it stops waiting, claimed or not, and wakes the
// acknowledgement waits). When the client has ended, gave up or does not acknowledge in time, the part
// stream stops (parts never lap unread ones), the request is marked done, the mutex released and the
// stop reported. A paced reply's request is marked done once its client acknowledged the last of it.
#pragma once

#include <string>

#include "exchange/ring/ring_buffer.h"
#include "platform/named_event.h"
#include "platform/named_mutex.h"
#include "platform/types.h"

namespace lw::exchange {

// Where a reply goes. Any of the pointers but the rings may be null (no pacing, no pulse).
struct ReplyChannel {
  Ring* requests = nullptr;
  Ring* replies = nullptr;
  plat::NamedEvent* repl = nullptr;    // pulsed after every append
  plat::NamedMutex* mutex = nullptr;   // the reply mutex
  plat::NamedEvent* pacing = nullptr;  // reset before each acknowledgement wait
  u32* reply_counter = nullptr;        // the reply ring's ReplyCounter
};

// What happened to a reply (for tests and the fixture's reports).
struct ReplyOutcome {
  i32 result = 0;           // 1 posted whole; 0 refused or stopped
  bool paced = false;       // field 212 went with it
  bool mutex_abandoned = false;
  bool stopped = false;     // the client ended, gave up or did not acknowledge: the reply was cut short
  u32 parts = 0;            // parts posted
  std::string body_file;    // the main record's reply file, when one was written
  std::string side_file;    // the side record's reply file, when one was written
  u32 client_pid = 0;       // the process the reply is for (from the request's address), 0 when unknown
};

// Test seam of the fixture program: called after each part is posted (part number, parts in all); set
// through exchange/testing/exchange_test_access.h.
using PartHook = void (*)(u32 part, u32 parts);

// Posts the reply to the request envelope `request` (its field 109 names the client) whose ring record
// is at `pos`. `mark`: the ring record becomes "QERD" once the reply is posted (from "QERQ", else
// "QERW", else "QERS"). `side` may be empty. Returns the outcome's result.
i32 PostReply(ReplyChannel& channel, const u8* request, size_t request_len, const u8* reply, size_t reply_len, u32 pos,
              bool mark, const u8* side, size_t side_len, ReplyOutcome* outcome = nullptr);

namespace internal {
// PostReply of a reply without a side record and without an outcome, when it takes the road of most
// replies (embedded and unpaced: no reply file, no pacing, so no channel beyond the rings and the reply
// event): its result, or -1 with nothing done when it takes the general road.
i32 PostReplyWithoutOutcome(Ring& requests, Ring& replies, plat::NamedEvent* repl, const u8* request,
                            size_t request_len, const u8* reply, size_t reply_len, u32 pos, bool mark);
}  // namespace internal

}  // namespace lw::exchange
