// ExchangeServer: the serving side of one billboard, for one serving thread. GetNextRequest takes the
// next request from the mall's request ring (load shedding decides which records this server takes),
// the claims (request_claims.h) make it the server's, and Reply posts the "QERP" reply the waiting
// client picks up. The serving loop around it belongs to the host program:
//
//   ExchangeServer server(billboard);
//   u32 cursor = server.StartCursor();
//   for (;;) {
//     i32 stop = 0;
//     if (server.GetNextRequest(&cursor, &envelope, &desc, &stop) == 0) continue;  // idle
//     if (stop) break;                          // the mall's run control says stop
//     if (!TakeS(&desc, 0, 0)) continue;        // another server was first
//     ... work ...
//     server.ReplyToDesc(desc, &reply, nullptr);
//   }
//
// The object opens the events it waits on once. One thread uses it; every thread that serves makes its
// own (they share the billboard).
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "exchange/billboard/billboard.h"
#include "exchange/request/request_desc.h"
#include "exchange/server/reply_writer.h"
#include "platform/named_event.h"
#include "platform/named_mutex.h"
#include "platform/types.h"
#include "records/client/qorn_lib_client.h"

namespace lw::exchange {

struct EnvelopeFields;

class ExchangeServer {
 public:
  explicit ExchangeServer(QueryExchangeBillboard* billboard);
  // Removes the reply files it wrote for clients that have ended without taking them.
  ~ExchangeServer();
  ExchangeServer(const ExchangeServer&) = delete;
  ExchangeServer& operator=(const ExchangeServer&) = delete;

  // Where a new serving loop starts: the oldest record still in the request ring.
  u32 StartCursor() const;

  // 1 when a request was taken (the descriptor then describes it: root = buffer, ring position, ring
  // length before an inlined side file) or a stop was ordered (*stop = 1, buffer cleared); 0 when none
  // came within the idle budget.
  // What a serving program receives is always a sound "QERQ" or "QERM" envelope that carries its request
  // record: embedded by the client, or inlined here from the request side file it names (then ring_len
  // is above 0). An envelope whose request cannot be read (its side file is gone, refused, or named
  // after a requester that has ended) is passed over with a flow point, as are records that are not
  // sound, done or claimed; it is never handed out. The requester of an embedded request may still end
  // while it is served: its reply then goes to nobody, which costs nothing but the work.
  i32 GetNextRequest(u32* cursor, records::QornLibClient* buffer, QueryExchangeRequestDesc* desc, i32* stop);

  // 1 with the taken envelope in the buffer and its position, else 0 after the idle budget (five idle
  // waits of ServerSettings::idle_wait_ms).
  i32 WaitForRequest(u32* cursor, records::QornLibClient* buffer, u32* pos);

  // Posts the reply to `request` (an envelope as taken) whose ring record is at `pos`; `mark` makes the
  // record "QERD". 1 when posted whole.
  i32 Reply(records::QornLibClient* request, records::QornLibClient* reply, u32 pos, bool mark,
            records::QornLibClient* side, ReplyOutcome* outcome = nullptr);
  // Reply with the descriptor's request and position, marked when the position is valid.
  i32 ReplyToDesc(const QueryExchangeRequestDesc& desc, records::QornLibClient* reply, records::QornLibClient* side,
                  ReplyOutcome* outcome = nullptr);

  // Frees the request-header slots of the billboard's area that thread `tid` left claimed.
  void ClearThreadSlots(u32 tid);

  QueryExchangeBillboard* billboard() const { return billboard_; }

 private:
  friend class ExchangeServerTestAccess;

  void OpenEvents();
  // At most every few seconds, on idle passes (and between replies while reply files are listed, so that
  // a server that never idles sweeps too): the reply files of ended clients, and the objects and spool
  // files that ended members left behind.
  void SweepWhenIdle();
  void ForgetTakenReplyFiles();
  u32* ReplyCounterWord() const;
  // A record of claimed_elsewhere_ that was put back and is taken now (envelope and position out).
  bool TakePutBack(Ring& ring, std::vector<u8>* envelope, u32* pos);
  bool TakePutBack(Ring& ring, std::vector<u8>* envelope, u32* pos, EnvelopeFields* fields);
  // WaitForRequest, and where the taken envelope's fields lie (as LookAtNext picked them out).
  i32 WaitForRequest(u32* cursor, records::QornLibClient* buffer, u32* pos, EnvelopeFields* fields);
  // This server is about to look at the request ring (after a reply, or before each look): a request
  // announced meanwhile need not wake another server. BeginLook also takes the snapshots of the events
  // that a wait after the look goes on from (the thread's). EndLook withdraws the look once it found work
  // or sleeps.
  void BeginLook();
  void EndLook();

  QueryExchangeBillboard* billboard_;
  bool opened_ = false;
  plat::NamedEvent doorbell_;
  plat::NamedEvent billboard_event_;
  plat::NamedMutex reply_mutex_;
  plat::NamedEvent pacing_;
  // What WaitForRequest waits on, in order: BUCK0, DATI0, OTHR0, the doorbell, the billboard event;
  // the last two are manual-reset and nothing else resets them, so the wait that ends on one resets it.
  plat::NamedEvent* waits_[plat::NamedEvent::kMaxWaitAny] = {};
  bool reset_after_[plat::NamedEvent::kMaxWaitAny] = {};
  int wait_count_ = 0;
  // Positions of records other servers had claimed when this one passed them: a client puts such a
  // record back in place when its server ends, behind every server's cursor, so they are looked at
  // again while the server is idle. Bounded; records done or gone leave the list.
  std::deque<u32> claimed_elsewhere_;
  // A ring read that cannot go straight into the caller's buffer (a record put back, or one that runs
  // round the ring's end) lands here first; kept between requests so that a serving loop does not
  // allocate (and, for large requests, map and fault in) a fresh one for each.
  std::vector<u8> envelope_;
  // Reply files this server wrote and their clients (pid and start time), until taken or removed.
  struct WrittenFile {
    std::string path;
    u32 client_pid;
    u64 client_start;
  };
  std::vector<WrittenFile> written_;
  u64 next_sweep_ns_ = 0;
};

}  // namespace lw::exchange
