#include "exchange/server/reply_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "exchange/diagnostics/flow_error.h"
#include "exchange/request/query_exchange_request.h"
#include "exchange/request/reply_parts.h"
#include "exchange/request/side_files.h"
#include "exchange/ring/ring_layout.h"
#include "exchange/ring/ring_records.h"
#include "exchange/server/server_settings.h"
#include "platform/futex.h"
#include "platform/process_alive.h"
#include "platform/runtime_folder.h"
#include "platform/clock.h"
#include "platform/thread_id.h"
#include "records/client/qorn_lib_client.h"

namespace lw::exchange {
namespace {

constexpr u32 kQerq = TagWord("QERQ");
constexpr u32 kQers = TagWord("QERS");
constexpr u32 kQerw = TagWord("QERW");
constexpr u32 kQerd = TagWord("QERD");
constexpr size_t kMaxAddressCopy = 120;
constexpr u32 kSideInlineBelow = 4000;

std::atomic<PartHook> g_part_hook{nullptr};

inline void CpuPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

u32 LoadCounter(u32* counter) { return __atomic_load_n(counter, __ATOMIC_ACQUIRE); }

void Mark(Ring& requests, u32 pos) { (void)requests.SwapTagFromAny(pos, {kQerq, kQerw, kQers}, kQerd); }

// Whether the client gave the request up (it marks its record "QERD" when it fails a reply): the parts
// still to come would go unread.
bool ClientGaveUp(Ring* requests, u32 pos) {
  Ring::RecordInfo info;
  if (requests == nullptr || requests->ReadInfoAt(pos, &info) != 1 || info.body_len < 4) return false;
  u32 tag;
  std::memcpy(&tag, info.first_body_bytes, 4);
  return tag == kQerd;
}

// Waits until the reply counter has reached `target` (wrapping compare). False when the client ended,
// gave the request up (with `watch_request`: its record at `request_pos` is "QERD") or the wait ran out.
bool WaitForAcknowledgement(const ReplyChannel& ch, u32 target, u32 client_pid, const ServerSettings& s,
                            u32 request_pos = 0, bool watch_request = false) {
  u32* counter = ch.reply_counter;
  if (counter == nullptr) return false;
  auto reached = [&] { return static_cast<i32>(LoadCounter(counter) - target) >= 0; };
  for (u32 i = 0; i < s.ack_spin; ++i) {
    if (reached()) return true;
    CpuPause();
  }
  const u64 deadline = plat::MonotonicNs() + static_cast<u64>(s.ack_wait_ms) * 1000000ull;
  for (;;) {
    const u32 seen = LoadCounter(counter);
    if (static_cast<i32>(seen - target) >= 0) return true;
    const u64 now = plat::MonotonicNs();
    if (now >= deadline) return false;
    const u64 slice = now + static_cast<u64>(std::max<u32>(s.ack_slice_ms, 1)) * 1000000ull;
    plat::FutexWaitUntil(counter, seen, std::min(slice, deadline));
    if (reached()) return true;
    if (client_pid != 0 && !plat::ProcessIsAlive(client_pid)) return false;
    if (watch_request && ClientGaveUp(ch.requests, request_pos)) return false;
  }
}

// Wakes the client of `key` (a request's replies are read only by it) rather than every waiting client.
void Pulse(const ReplyChannel& ch, u32 key) {
  if (ch.repl != nullptr) ch.repl->PulseFor(key);
}

}  // namespace

i32 PostReply(ReplyChannel& ch, const u8* request, size_t request_len, const u8* reply, size_t reply_len, u32 pos,
              bool mark, const u8* side, size_t side_len, ReplyOutcome* outcome) {
  ReplyOutcome local;
  ReplyOutcome& out = outcome != nullptr ? *outcome : local;
  out = ReplyOutcome();
  if (ch.requests == nullptr || ch.replies == nullptr || !ch.replies->valid()) return 0;
  const ServerSettings s = GetServerSettings();
  Ring& replies = *ch.replies;
  const u32 size = replies.size();

  records::QornLibClient env;
  env.StartRecord("QERP");
  u32 key = 0;
  u32 client_pid = 0;
  const u8* address = nullptr;
  i32 address_len = 0;
  if (request != nullptr && request_len >= 8 &&
      reply::Field(request, request_len, kEnvelopeAddress, &address, &address_len) && address_len > 0) {
    const size_t copy = std::min<size_t>(static_cast<size_t>(address_len), kMaxAddressCopy);
    env.AddString(kReplyRequestAddress, address, static_cast<i32>(copy));
    if (address_len == 32) {
      ExchangeAddress a;
      std::memcpy(a.words, address, 32);
      key = RequestKey(a);  // the key the client's own request carries: only it copies this reply
      client_pid = a.words[1];
      out.client_pid = client_pid;
    }
  }
  if (side != nullptr && side_len > 8) {
    if (side_len < kSideInlineBelow) {
      env.AddString(kReplySideRecord, side, static_cast<i32>(side_len));
    } else {
      out.side_file = WriteReplySideFile(side, side_len);
      env.AddCString(kReplySideFilePath, out.side_file.c_str());
    }
  }
  const size_t body = reply != nullptr ? reply_len : 0;
  if (body > size / 8 && s.body_files) out.body_file = WriteReplySideFile(reply, body);
  const bool has_file = !out.body_file.empty();

  bool held = false;
  u32 base = 0;
  if (!has_file && body > size / 64 && ch.mutex != nullptr && ch.mutex->valid()) {
    const plat::NamedMutex::LockResult r = ch.mutex->Lock(s.reply_mutex_wait_ms);
    if (plat::Holds(r) && ch.reply_counter != nullptr) {
      held = true;
      out.mutex_abandoned = r == plat::NamedMutex::LockResult::kAbandoned;
      env.AddLong(kReplyWantsAck, 1);
      base = LoadCounter(ch.reply_counter);
      if (ch.pacing != nullptr) ch.pacing->Reset();
    } else {
      if (plat::Holds(r)) ch.mutex->Unlock();
      ReportFlowPoint(kFlowReplyMutexTimedOut);
    }
  }
  out.paced = held;
  u32 acks = 0;
  auto stop = [&](bool release) {
    // The client ended or never acknowledged: no further part, the request is done with.
    Mark(*ch.requests, pos);
    if (release) ch.mutex->Unlock();
    ReportFlowPoint(kFlowAckStopped);
    out.result = 0;
    return 0;
  };

  if (body < size / 4 || has_file) {
    if (has_file) {
      env.AddCString(kReplyFilePath, out.body_file.c_str());
    } else if (body >= 8) {
      env.EmbedRecordBytes(reply, static_cast<i32>(body));
    }
    u32 at = 0;
    if (env.GetWriteFault() != 0 || AppendRecord(replies, env, key, &at) != 1) {
      if (has_file) unlink(out.body_file.c_str());
      RemoveSpoolFile(out.side_file);
      if (held) ch.mutex->Unlock();
      return 0;
    }
    if (held) ++acks;
    if (mark) Mark(*ch.requests, pos);
    Pulse(ch, key);
  } else {
    const u32 part_size = size / 8;
    env.AddLong(kReplyTotal, static_cast<u32>(body));
    env.AddLong(kReplyPartSize, part_size);
    u32 at = 0;
    if (env.GetWriteFault() != 0 || AppendRecord(replies, env, key, &at) != 1) {
      RemoveSpoolFile(out.side_file);
      if (held) ch.mutex->Unlock();
      return 0;
    }
    if (held) ++acks;
    Pulse(ch, key);
    const u32 parts = static_cast<u32>((body + part_size - 1) / part_size);
    for (u32 i = 0; i < parts; ++i) {
      const size_t offset = static_cast<size_t>(i) * part_size;
      const size_t n = std::min<size_t>(part_size, body - offset);
      records::QornLibClient part;
      part.AttachTxBuffer(env.GetTxBuffer(), env.GetTxLength(), 1);
      if (i + 1 == parts) part.AddLong(kReplyPartLast, 1);
      part.AddLong(kReplyPartOffset, static_cast<u32>(offset));
      part.AddLong(kReplyPartNumber, i);
      part.AddString(kReplyPartBytes, reply + offset, static_cast<i32>(n));
      if (part.GetWriteFault() != 0 || AppendRecord(replies, part, key, &at) != 1) {
        // A part that cannot go leaves the client with a hole: end the request rather than lap.
        return stop(held);
      }
      ++out.parts;
      if (held) ++acks;
      Pulse(ch, key);
      if (PartHook hook = g_part_hook.load(std::memory_order_acquire)) hook(i, parts);
      if (held && i + 1 < parts) {
        // At most one unacknowledged part is ever in the ring.
        if (!WaitForAcknowledgement(ch, base + acks, client_pid, s, pos, true) || ClientGaveUp(ch.requests, pos)) {
          return stop(true);
        }
        if (ch.pacing != nullptr) ch.pacing->Reset();
      }
    }
    if (mark) Mark(*ch.requests, pos);
  }
  if (held) {
    if (!WaitForAcknowledgement(ch, base + acks, client_pid, s)) return stop(true);
    if (s.final_pause_ms > 0) plat::SleepMs(s.final_pause_ms);
    ch.mutex->Unlock();
  }
  out.result = 1;
  return 1;
}

}  // namespace lw::exchange

namespace lw::exchange::testing {

void SetReplyPartHook(PartHook hook) { g_part_hook.store(hook, std::memory_order_release); }

}  // namespace lw::exchange::testing
