#include "exchange/server/reply_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

#include "exchange/diagnostics/flow_error.h"
#include "exchange/request/query_exchange_request.h"
#include "exchange/request/reply_parts.h"
#include "exchange/request/side_files.h"
#include "exchange/request/thread_envelope.h"
#include "exchange/ring/ring_layout.h"
#include "exchange/ring/ring_records.h"
#include "exchange/server/server_settings.h"
#include "exchange/server/taken_envelope_internal.h"
#include "platform/futex.h"
#include "platform/process_alive.h"
#include "platform/runtime_folder.h"
#include "platform/clock.h"
#include "platform/thread_id.h"
#include "records/client/qorn_lib_client.h"
#include "records/codec/field_head.h"
#include "records/codec/field_iterator.h"
#include "records/tools/record_checks_internal.h"

namespace lw::exchange {
namespace {

constexpr u32 kQerq = TagWord("QERQ");
constexpr u32 kQers = TagWord("QERS");
constexpr u32 kQerw = TagWord("QERW");
constexpr u32 kQerd = TagWord("QERD");
constexpr u64 kNsPerMs = 1000000;
constexpr size_t kMaxAddressCopy = 120;
constexpr u32 kSideInlineBelow = 4000;

std::atomic<PartHook> g_part_hook{nullptr};

inline void CpuPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

u32 LoadCounter(u32* counter) { return __atomic_load_n(counter, __ATOMIC_ACQUIRE); }

// True when this call marked the record; false when it was done already (or has left the ring).
bool Mark(Ring& requests, u32 pos) { return requests.SwapTagFromAny(pos, {kQerq, kQerw, kQers}, kQerd) != 0; }

// The record's tag as it stands, 0 when it cannot be read.
u32 RecordTag(Ring* requests, u32 pos) {
  Ring::RecordInfo info;
  if (requests == nullptr || requests->ReadInfoAt(pos, &info) != 1 || info.body_len < 4) return 0;
  u32 tag;
  std::memcpy(&tag, info.first_body_bytes, 4);
  return tag;
}

// Whether the client gave the request up: it marks its record "QERD" when it fails a reply, gives up or
// its deadline passes, claimed or not. Until the reply is whole nobody else marks a claimed record, so
// the mark is the client's word that whatever is still to come would go unread.
bool ClientGaveUp(Ring* requests, u32 pos) { return RecordTag(requests, pos) == kQerd; }

// Waits until the reply counter has reached `target` (wrapping compare). False when `gone()` (the client
// ended or gave the request up), looked at after each slice, or when the wait ran out.
template <typename Gone>
bool WaitForAcknowledgement(const ReplyChannel& ch, u32 target, const ServerSettings& s, Gone gone) {
  u32* counter = ch.reply_counter;
  if (counter == nullptr) return false;
  auto reached = [&] { return static_cast<i32>(LoadCounter(counter) - target) >= 0; };
  for (u32 i = 0; i < s.ack_spin; ++i) {
    if (reached()) return true;
    CpuPause();
  }
  const u64 deadline = plat::MonotonicNs() + static_cast<u64>(s.ack_wait_ms) * kNsPerMs;
  for (;;) {
    const u32 seen = LoadCounter(counter);
    if (static_cast<i32>(seen - target) >= 0) return true;
    const u64 now = plat::MonotonicNs();
    if (now >= deadline) return false;
    const u64 slice = now + static_cast<u64>(std::max<u32>(s.ack_slice_ms, 1)) * kNsPerMs;
    plat::FutexWaitUntil(counter, seen, std::min(slice, deadline));
    if (reached()) return true;
    if (gone()) return false;
  }
}

// The first field `id` of the request envelope, as reply::Field finds it: the envelope's own fields are
// common narrow letters up to its address, read here in a tight loop; any other field before it is left
// to the full walk.
bool EnvelopeField(const u8* request, size_t request_len, u32 id, const u8** data, i32* length) {
  if (request == nullptr || request_len < 8 || request_len > INT32_MAX) return false;
  const u32 declared = records::wire::LoadRecordLength(request);
  const u8* const end = request + std::min<size_t>(declared, request_len);
  const u8* p = request + records::kRecordHeaderSize;
  while (p < end) {
    u32 at_id = 0;
    const u8* at_data = nullptr;
    i32 at_length = 0;
    // The letters of the envelope's own fields (as our clients write it) first, each read alone.
    if (*p == 't') {
      records::NarrowLetterField<'t'>(p, end, &p, &at_id, &at_data, &at_length);
    } else if (*p == 'E') {
      records::NarrowLetterField<'E'>(p, end, &p, &at_id, &at_data, &at_length);
    } else if (!records::NarrowCommonFieldQuick(p, end, &p, &at_id, &at_data, &at_length)) {
      return reply::Field(request, request_len, id, data, length);
    }
    if (p == nullptr) return false;  // the walk breaks off here
    if (at_id != id) continue;
    *data = at_data;
    *length = at_length;
    return true;
  }
  return false;
}

// The request's address: where the serving step's check of this very envelope found it, else by the walk.
[[gnu::always_inline]] inline bool RequestAddressField(const u8* request, size_t request_len, const u8** data, i32* length) {
  return internal::TakenEnvelopeAddressOf(request, request_len, data, length) ||
         EnvelopeField(request, request_len, kEnvelopeAddress, data, length);
}

// Wakes the client of `key` (a request's replies are read only by it) rather than every waiting client.
void Pulse(const ReplyChannel& ch, u32 key) {
  if (ch.repl != nullptr) ch.repl->PulseFor(key);
}

// The shares of the reply ring that decide a reply's road: above an eighth the body goes to a reply file
// (when files are allowed) and parts are an eighth each; below a quarter it may go inline when no file can
// be written; above 1/64 a reply not in a file is paced by acknowledgements.
constexpr u32 kFileAboveShare = 8;
constexpr u32 kPartShare = 8;
constexpr u32 kInlineBelowShare = 4;
constexpr u32 kPacedAboveShare = 64;
// A paced reply above a sixteenth that would go whole streams in parts of 1/128 instead, two of them in
// the ring unacknowledged at most: the client copies one part out while the next is written, as a
// stream socket overlaps its two copies, and each part is still in the caches when the client reads it.
// Written whole, the copy in and the copy out of several megabytes follow one another, each through
// memory. A client of any build reads parts of any size up to an eighth and acknowledges each record.
constexpr u32 kStreamAboveShare = 16;
constexpr u32 kStreamPartShare = 128;
constexpr u32 kStreamWindow = 2;
constexpr i32 kAddressWithKeyBytes = 32;
// Above this an embedded reply goes into the ring without being gathered into the envelope first.
constexpr size_t kGatherAbove = 64u << 10;

// One reply on its way into the reply ring: the QERP envelope, the pacing under the machine's reply
// mutex, and the reply inline, in a reply file or in parts.
class ReplyPost {
 public:
  ReplyPost(ReplyChannel& ch, u32 pos, bool mark, ReplyOutcome& out)
      : ch_(ch), replies_(*ch.replies), size_(ch.replies->size()), pos_(pos), mark_(mark), out_(out),
        s_(GetServerSettings()), env_(lease_.get()) {
    env_.StartRecord("QERP");
  }

  // Copies the request's address into the envelope; a full address gives the key only its client copies.
  void AddRequestAddress(const u8* request, size_t request_len) {
    const u8* address = nullptr;
    i32 address_len = 0;
    if (request == nullptr || request_len < 8 ||
        !RequestAddressField(request, request_len, &address, &address_len) || address_len <= 0) {
      return;
    }
    const size_t copy = std::min<size_t>(static_cast<size_t>(address_len), kMaxAddressCopy);
    env_.AddString(kReplyRequestAddress, address, static_cast<i32>(copy));
    if (address_len != kAddressWithKeyBytes) return;
    ExchangeAddress a;
    std::memcpy(a.words, address, sizeof a.words);
    key_ = RequestKey(a);  // the key the client's own request carries: only it copies this reply
    client_pid_ = a.words[1];
    out_.client_pid = client_pid_;
  }

  // A side record travels inline when small, else in a reply file the envelope names.
  void AddSideRecord(const u8* side, size_t side_len) {
    if (side == nullptr || side_len <= 8) return;
    if (side_len < kSideInlineBelow) {
      env_.AddString(kReplySideRecord, side, static_cast<i32>(side_len));
    } else {
      // A file is written only for a client that still waits: nobody would take it otherwise.
      if (ClientGone()) {
        client_went_ = true;
        return;
      }
      out_.side_file = WriteReplySideFile(side, side_len);
      env_.AddCString(kReplySideFilePath, out_.side_file.c_str());
    }
  }

  i32 Post(const u8* reply, size_t reply_len) {
    reply_ = reply;
    body_ = reply != nullptr ? reply_len : 0;
    if (client_went_) return Stop();  // before anything was posted
    if (body_ > size_ / kFileAboveShare && s_.body_files) {
      if (ClientGone()) return Stop();
      out_.body_file = WriteReplySideFile(reply, body_);
    }
    has_file_ = !out_.body_file.empty();
    // Writing a large file takes a while: a client that went meanwhile leaves nothing in the spool.
    if (has_file_ || !out_.side_file.empty()) {
      if (ClientGone()) {
        RemoveFiles();
        return Stop();
      }
      const u32 tag = mark_ ? RecordTag(ch_.requests, pos_) : 0;
      claimed_ = tag == kQers || tag == kQerw;
    }
    if (!has_file_ && body_ > size_ / kPacedAboveShare && !TakePacing()) return Stop();
    out_.paced = held_;
    const bool whole = body_ < size_ / kInlineBelowShare || has_file_;
    const bool streamed = whole && held_ && body_ > size_ / kStreamAboveShare;
    const i32 posted = streamed ? PostInParts(size_ / kStreamPartShare, kStreamWindow)
                       : whole  ? PostWhole()
                                : PostInParts(size_ / kPartShare, 1);
    if (posted != 1) return posted;
    if (held_) {
      // The client acknowledges once it has copied the last of the reply out of the ring: nothing of it
      // is left to protect, and the next paced reply (or this thread's next request) may go at once. A
      // client that gives up meanwhile ends the wait at once; the request is therefore marked done only
      // after it, so that until then a "QERD" can only be the client's.
      if (!AwaitAcknowledgement()) return Stop();
      MarkPosted();
      ch_.mutex->Unlock();
    }
    out_.result = 1;
    return 1;
  }

 private:
  // Whether the client has ended, or (where the request's ring record is known) has given the request
  // up: nothing more of the reply would be read.
  bool ClientGone() const {
    if (client_pid_ != 0 && !plat::ProcessIsAlive(client_pid_)) return true;
    return mark_ && ClientGaveUp(ch_.requests, pos_);
  }

  // Waits for the client's acknowledgement of everything appended so far but the last `unacknowledged`
  // records.
  bool AwaitAcknowledgement(u32 unacknowledged = 0) {
    return WaitForAcknowledgement(ch_, base_ + acks_ - unacknowledged, s_, [this] { return ClientGone(); });
  }

  // Takes the machine's reply mutex (when it can be had in time) so that the client acknowledges each
  // part before the next: a paced reply never laps what the client has not read. The mutex is awaited in
  // slices that look at the client: false when it has ended or given the request up meanwhile (nothing is
  // posted then, and the mutex is not held).
  bool TakePacing() {
    if (ch_.mutex == nullptr || !ch_.mutex->valid()) return true;
    if (ClientGone()) return false;
    const u64 until = plat::MonotonicNs() + static_cast<u64>(s_.reply_mutex_wait_ms) * kNsPerMs;
    plat::NamedMutex::LockResult r;
    for (;;) {
      const u64 now = plat::MonotonicNs();
      const u64 left_ms = now < until ? (until - now + kNsPerMs - 1) / kNsPerMs : 0;
      r = ch_.mutex->Lock(static_cast<u32>(std::min<u64>(left_ms, std::max<u32>(s_.ack_slice_ms, 1))));
      if (r != plat::NamedMutex::LockResult::kTimedOut || left_ms == 0) break;
      if (ClientGone()) return false;
    }
    if (plat::Holds(r) && ch_.reply_counter != nullptr) {
      held_ = true;
      out_.mutex_abandoned = r == plat::NamedMutex::LockResult::kAbandoned;
      env_.AddLong(kReplyWantsAck, 1);
      base_ = LoadCounter(ch_.reply_counter);
      if (ch_.pacing != nullptr) ch_.pacing->Reset();
    } else {
      if (plat::Holds(r)) ch_.mutex->Unlock();
      ReportFlowPoint(kFlowReplyMutexTimedOut);
    }
    return true;
  }

  // The client ended, gave the request up or never acknowledged: no further part, the request is done
  // with, and a side file it has not taken goes (it would not make a whole reply any more). A record
  // whose position the caller did not vouch for is not this reply's to end.
  i32 Stop() {
    if (mark_) Mark(*ch_.requests, pos_);
    RemoveSpoolFile(out_.side_file);
    out_.side_file.clear();
    if (held_) ch_.mutex->Unlock();
    ReportFlowPoint(kFlowAckStopped);
    out_.stopped = true;
    out_.result = 0;
    return 0;
  }

  // The reply files written for this reply, removed: nobody will take them.
  void RemoveFiles() {
    RemoveSpoolFile(out_.body_file);
    RemoveSpoolFile(out_.side_file);
    out_.body_file.clear();
    out_.side_file.clear();
  }

  // The request marked done once its reply is whole. When the client had marked a claimed record first,
  // it gave the request up before it read the envelope, so the reply files the envelope names will never
  // be taken. (A client marks an unclaimed record when no server took it in time, then reads the ring
  // once more: a reply posted without a claim may still be taken, and is left to it.)
  void MarkPosted() {
    if (!mark_ || Mark(*ch_.requests, pos_)) return;
    if (claimed_ && ClientGaveUp(ch_.requests, pos_)) RemoveFiles();
  }

  // An envelope that could not go: nothing of the reply stays behind.
  i32 Abandon() {
    if (has_file_) unlink(out_.body_file.c_str());
    RemoveSpoolFile(out_.side_file);
    if (held_) ch_.mutex->Unlock();
    return 0;
  }

  bool Append(records::QornLibClient& record) {
    u32 at = 0;
    if (record.GetWriteFault() != 0 || AppendRecord(replies_, record, key_, &at) != 1) return false;
    if (held_) ++acks_;
    return true;
  }

  // The reply in one envelope: named by its reply file, or embedded.
  i32 PostWhole() {
    if (has_file_) {
      env_.AddCString(kReplyFilePath, out_.body_file.c_str());
    } else if (body_ >= 8 && body_ > kGatherAbove && replies_.RecordMode() == 1) {
      if (!AppendEmbedded()) return Abandon();
      return Posted();
    } else if (body_ >= 8) {
      env_.EmbedRecordBytes(reply_, static_cast<i32>(body_));
    }
    if (!Append(env_)) return Abandon();
    return Posted();
  }

  // The envelope with the reply embedded as EmbedRecordBytes would write it ("+" and the record's
  // bytes, the envelope's length word counting them), but copied into the ring straight from the
  // caller's record: a large reply is then copied once on the server's side, not twice.
  bool AppendEmbedded() {
    constexpr u32 kHeader = records::wire::kRecordHeaderBytes;  // the tag and the length word
    const i32 head = env_.GetTxLength();
    const u64 total = static_cast<u64>(head) + 1 + body_;
    if (env_.GetWriteFault() != 0 || head < static_cast<i32>(kHeader) || total > INT32_MAX) return false;
    u8 start[kHeader];
    std::memcpy(start, env_.GetTxBuffer(), kHeader);
    records::wire::StoreRecordLength(start, static_cast<u32>(total));
    static const u8 kEmbedded = records::wire::kEmbeddedRecordType;
    u32 at = 0;
    if (replies_.AppendPieces({{start, kHeader},
                               {env_.GetTxBuffer() + kHeader, static_cast<u32>(head) - kHeader},
                               {&kEmbedded, 1},
                               {reply_, static_cast<u32>(body_)}},
                              key_, &at) != 1) {
      return false;
    }
    if (held_) ++acks_;
    return true;
  }

  i32 Posted() {
    // The client is woken first, as after the last of a reply's parts: the mark takes the request ring's
    // lock, which the reply need not wait for, and a client on this processor that sends its next request
    // before the mark finds this server still awake, with no wake-up for either.
    Pulse(ch_, key_);
    if (!held_) MarkPosted();  // a paced reply is marked once acknowledged
    return 1;
  }

  // A first envelope with the total and the part size, then one envelope a part; a paced reply keeps at
  // most `window` part records in the ring that the client has not acknowledged.
  i32 PostInParts(u32 part_size, u32 window) {
    env_.AddLong(kReplyTotal, static_cast<u32>(body_));
    env_.AddLong(kReplyPartSize, part_size);
    if (!Append(env_)) return Abandon();
    Pulse(ch_, key_);
    const u32 parts = static_cast<u32>((body_ + part_size - 1) / part_size);
    for (u32 i = 0; i < parts; ++i) {
      // A part that cannot go leaves the client with a hole: end the request rather than lap.
      if (!AppendPart(i, parts, part_size)) return Stop();
      if (PartHook hook = g_part_hook.load(std::memory_order_acquire)) hook(i, parts);
      if (held_ && i + 1 < parts) {
        // At most `window` unacknowledged parts are ever in the ring, the next one counted. An
        // acknowledgement that came before a give-up ends the wait without a look at the record (the wait
        // looks only between its slices), so the look comes here, before the next part would go for nothing.
        if (!AwaitAcknowledgement(window - 1) || (mark_ && ClientGaveUp(ch_.requests, pos_))) return Stop();
        if (ch_.pacing != nullptr) ch_.pacing->Reset();
      }
    }
    if (!held_) MarkPosted();  // a paced reply is marked once acknowledged
    return 1;
  }

  bool AppendPart(u32 i, u32 parts, u32 part_size) {
    const size_t offset = static_cast<size_t>(i) * part_size;
    const size_t n = std::min<size_t>(part_size, body_ - offset);
    auto start = [&](records::QornLibClient& part) {
      part.AttachTxBuffer(env_.GetTxBuffer(), env_.GetTxLength(), 1);
      if (i + 1 == parts) part.AddLong(kReplyPartLast, 1);
      part.AddLong(kReplyPartOffset, static_cast<u32>(offset));
      part.AddLong(kReplyPartNumber, i);
    };
    records::QornLibClient part;
    start(part);
    const Gathered gathered =
        n > kGatherAbove && replies_.RecordMode() == 1 ? AppendPartBytes(part, reply_ + offset, n) : Gathered::kNot;
    if (gathered == Gathered::kRefused) return false;
    if (gathered == Gathered::kNot) {
      records::QornLibClient whole;
      start(whole);
      whole.AddString(kReplyPartBytes, reply_ + offset, static_cast<i32>(n));
      if (!Append(whole)) return false;
    }
    ++out_.parts;
    Pulse(ch_, key_);
    return true;
  }

  // A part's bytes go into the ring straight from the caller's record: the ring record is the part record
  // as written so far, its length word counting the text field that follows, then that field's head and
  // the bytes themselves; the same bytes AddString would write, copied once.
  enum class Gathered { kAppended, kRefused, kNot };
  Gathered AppendPartBytes(records::QornLibClient& part, const u8* bytes, size_t n) {
    constexpr u32 kHeader = records::wire::kRecordHeaderBytes;
    const i32 written = part.GetTxLength();
    if (part.GetWriteFault() != 0 || written < static_cast<i32>(kHeader) || n > INT32_MAX) return Gathered::kNot;
    u8 field[records::wire::kMaxTextHead];
    const u32 field_head = static_cast<u32>(records::wire::WriteTextHead(field, kReplyPartBytes, static_cast<u32>(n)));
    const u64 total = static_cast<u64>(written) + field_head + n;
    if (total > INT32_MAX) return Gathered::kNot;
    const u8* rec = part.GetTxBuffer();
    u8 start[kHeader];
    std::memcpy(start, rec, kHeader);
    records::wire::StoreRecordLength(start, static_cast<u32>(total));
    u32 at = 0;
    if (replies_.AppendPieces({{start, kHeader},
                               {rec + kHeader, static_cast<u32>(written) - kHeader},
                               {field, field_head},
                               {bytes, static_cast<u32>(n)}},
                              key_, &at) != 1) {
      return Gathered::kRefused;
    }
    if (held_) ++acks_;
    return Gathered::kAppended;
  }

  ReplyChannel& ch_;
  Ring& replies_;
  const u32 size_;
  const u32 pos_;
  const bool mark_;
  ReplyOutcome& out_;
  const ServerSettings s_;
  ThreadEnvelope lease_;  // the envelope record, the thread's kept one unless a reply is posted meanwhile
  records::QornLibClient& env_;
  const u8* reply_ = nullptr;
  size_t body_ = 0;
  bool has_file_ = false;
  bool client_went_ = false;  // seen gone before the side record's file was written
  bool claimed_ = false;      // the record was claimed once the reply files were written
  bool held_ = false;
  u32 key_ = 0;
  u32 client_pid_ = 0;
  u32 base_ = 0;
  u32 acks_ = 0;
};

// The reply most requests get: no side record, and a body that goes embedded and unpaced (at most 1/64
// of the ring, so no reply file either). Its envelope is the bytes ReplyPost writes for it (tag, length
// word, the request's address as a short text, the body embedded), its head written here and the body
// copied into the ring straight from the caller's record, with no envelope record to fill first. -1
// (nothing done) when the reply takes the general road, else the reply's result.
// Inline in both callers: the road of most replies takes no call of its own.
[[gnu::always_inline]] inline i32 PostSmallReply(Ring& requests, Ring& replies, plat::NamedEvent* repl,
                                                 const u8* request, size_t request_len, const u8* reply,
                                                 size_t reply_len, u32 pos, bool mark, u32* client_pid) {
  const size_t body = reply != nullptr ? reply_len : 0;
  if (body > replies.size() / kPacedAboveShare || replies.RecordMode() != 1) return -1;
  constexpr u32 kHeader = records::wire::kRecordHeaderBytes;
  constexpr u32 kShortTextHead = 3;  // 't', the field's number, the length
  static_assert(kMaxAddressCopy <= 127 && kReplyRequestAddress <= 0xFF, "the address goes as a short text");
  u8 head[kHeader + kShortTextHead + kMaxAddressCopy];
  u32 head_len = kHeader;
  std::memcpy(head, "QERP", 4);
  u32 key = 0;
  const u8* address = nullptr;
  i32 address_len = 0;
  if (request != nullptr && request_len >= 8 &&
      RequestAddressField(request, request_len, &address, &address_len) && address_len > 0) {
    const u32 copy = std::min<u32>(static_cast<u32>(address_len), kMaxAddressCopy);
    head[kHeader] = 't';
    head[kHeader + 1] = static_cast<u8>(kReplyRequestAddress);
    head[kHeader + 2] = static_cast<u8>(copy);
    if (copy == kAddressWithKeyBytes) {
      std::memcpy(head + kHeader + kShortTextHead, address, kAddressWithKeyBytes);  // a move, not a call
    } else {
      std::memcpy(head + kHeader + kShortTextHead, address, copy);
    }
    head_len += kShortTextHead + copy;
    if (address_len == kAddressWithKeyBytes) {
      ExchangeAddress a;
      std::memcpy(a.words, address, sizeof a.words);
      key = RequestKey(a);  // the key the client's own request carries: only it copies this reply
      *client_pid = a.words[1];
    }
  }
  const bool embedded = body >= 8;
  records::wire::StoreRecordLength(head, head_len + (embedded ? 1 + static_cast<u32>(body) : 0));
  static const u8 kEmbedded = records::wire::kEmbeddedRecordType;
  u32 at = 0;
  const i32 appended =
      embedded ? replies.AppendPieces({{head, head_len}, {&kEmbedded, 1}, {reply, static_cast<u32>(body)}}, key, &at)
               : replies.Append(head, head_len, key, &at);
  if (appended != 1) return 0;  // refused: nothing of it stays behind
  // The client is woken before the mark, as on the general road.
  if (repl != nullptr) repl->PulseFor(key);
  if (mark) Mark(requests, pos);
  return 1;
}

}  // namespace

i32 PostReply(ReplyChannel& ch, const u8* request, size_t request_len, const u8* reply, size_t reply_len, u32 pos,
              bool mark, const u8* side, size_t side_len, ReplyOutcome* outcome) {
  ReplyOutcome local;
  ReplyOutcome& out = outcome != nullptr ? *outcome : local;
  if (&out != &local) {
    // As a fresh outcome, without one made and moved in (its names keep their room).
    out.result = 0;
    out.paced = false;
    out.mutex_abandoned = false;
    out.stopped = false;
    out.parts = 0;
    out.body_file.clear();
    out.side_file.clear();
    out.client_pid = 0;
  }
  if (ch.requests == nullptr || ch.replies == nullptr || !ch.replies->valid()) return 0;
  if (side == nullptr || side_len <= 8) {
    const i32 small = PostSmallReply(*ch.requests, *ch.replies, ch.repl, request, request_len, reply, reply_len, pos,
                                     mark, &out.client_pid);
    if (small >= 0) {
      out.result = small;
      return small;
    }
  }
  ReplyPost post(ch, pos, mark, out);
  post.AddRequestAddress(request, request_len);
  post.AddSideRecord(side, side_len);
  return post.Post(reply, reply_len);
}

namespace internal {

i32 PostReplyWithoutOutcome(Ring& requests, Ring& replies, plat::NamedEvent* repl, const u8* request,
                            size_t request_len, const u8* reply, size_t reply_len, u32 pos, bool mark) {
  if (!replies.valid()) return 0;
  u32 client_pid = 0;
  return PostSmallReply(requests, replies, repl, request, request_len, reply, reply_len, pos, mark, &client_pid);
}

}  // namespace internal

}  // namespace lw::exchange

namespace lw::exchange::testing {

void SetReplyPartHook(PartHook hook) { g_part_hook.store(hook, std::memory_order_release); }

}  // namespace lw::exchange::testing
