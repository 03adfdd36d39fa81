// A scripted server of exchange requests for the request tests, run in a forked child: it reads the
// request ring, claims "QERQ" records ("QERS" with its ids) and answers them with crafted "QERP" replies
// keyed to the request, as a real server would, or misbehaves as the script says.
#pragma once

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "exchange/billboard/billboard_test_util.h"
#include "exchange/mall/mall.h"
#include "exchange/request/query_exchange_request.h"
#include "exchange/request/reply_parts.h"
#include "exchange/ring/ring_records.h"
#include "platform/clock.h"
#include "platform/testing/poll_until.h"

namespace lw::exchange::testing {

// The request record a "QERQ" envelope carries: embedded, or in the side file field 127 names.
inline std::vector<u8> RequestRecordOf(const std::vector<u8>& envelope) {
  const u8* data = nullptr;
  i32 length = 0;
  if (reply::FirstEmbedded(envelope.data(), envelope.size(), &data, &length)) return {data, data + length};
  if (reply::Field(envelope.data(), envelope.size(), kReplyFilePath, &data, &length)) {
    const std::string path(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), length));
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) return {};
    std::vector<u8> out;
    u8 buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    fclose(f);
    return out;
  }
  return {};
}

inline ExchangeAddress AddressOf(const std::vector<u8>& envelope) {
  ExchangeAddress a;
  const u8* data = nullptr;
  i32 length = 0;
  if (reply::Field(envelope.data(), envelope.size(), kReplyRequestAddress, &data, &length) && length == 32) {
    std::memcpy(a.words, data, 32);
  }
  return a;
}

// A "QERP" reply to `address`, started; the caller adds the rest.
inline void StartReply(records::QornLibClient* r, const ExchangeAddress& address) {
  r->StartRecord("QERP");
  r->AddString(kReplyRequestAddress, reinterpret_cast<const u8*>(address.words), 32);
}

inline bool PostReply(Mall& mall, const records::QornLibClient& r, const ExchangeAddress& address) {
  Ring ring = mall.ReplyRing();
  u32 pos = 0;
  const bool ok = AppendRecord(ring, r, RequestKey(address), &pos) == 1;
  mall.bucket(12).Pulse();
  return ok;
}

// Waits (bounded) for the next "QERQ" at *cursor and claims it: its position and envelope. With `rescan`
// the walk starts again at the first cursor whenever it reaches the end (a requeued record comes back
// at its old position).
inline bool TakeRequest(Mall& mall, u32* cursor, u32* pos, std::vector<u8>* envelope, int ms = kBoundMs,
                        bool rescan = false) {
  Ring ring = mall.RequestRing();
  const u32 first = *cursor;
  // One look walks every record readable now; between looks the poll pauses.
  return plat::test_support::PollUntil(
      [&] {
        for (;;) {
          const u32 at = *cursor;
          const i32 r = ring.ReadNext(cursor, envelope, 0);
          if (r == kReadOutside) *cursor = ring.OldestReadable();
          if (r != kReadDelivered) {
            if (r == kReadNothing && rescan) *cursor = first;
            return false;
          }
          if (envelope->size() < 8 || std::memcmp(envelope->data(), "QERQ", 4) != 0) continue;
          if (ring.SwapTag(at, TagWord("QERQ"), TagWord("QERS"), true) != 1) continue;
          *pos = at;
          return true;
        }
      },
      std::chrono::milliseconds(ms));
}

}  // namespace lw::exchange::testing
