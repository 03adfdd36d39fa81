// Helpers of the serving side's tests and of the exchange peer program: records of an exact size whose
// bytes follow a pattern (so either side can check them byte for byte), and the test request that asks
// a server for a reply and a side record of given sizes.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "exchange/request/query_exchange_request.h"
#include "exchange/request/reply_parts.h"
#include "platform/types.h"
#include "records/client/qorn_lib_client.h"

namespace lw::exchange::testing {

inline u8 PatternByte(u32 seed, size_t i) { return static_cast<u8>((i * 131u + seed * 7u + (i >> 9)) & 0xFF); }

// The pattern comes in blocks of 512 bytes: block b of seed s is row (s * 7 + b) mod 256 of this table
// (i * 131 is k * 131 modulo 256 for i = 512 * b + k). Megabytes of it are copied and compared by
// blocks, so that a test of large replies (in a sanitizer's build too) spends its time in the exchange.
constexpr size_t kPatternBlock = 512;
inline const u8* PatternRow(u32 seed, size_t block) {
  static const std::vector<u8> rows = [] {
    std::vector<u8> t(256 * kPatternBlock);
    for (size_t c = 0; c < 256; ++c) {
      for (size_t k = 0; k < kPatternBlock; ++k) t[c * kPatternBlock + k] = static_cast<u8>((k * 131u + c) & 0xFF);
    }
    return t;
  }();
  return rows.data() + ((seed * 7u + block) & 0xFF) * kPatternBlock;
}
// Pattern bytes 0 .. n-1 of `seed`, written to `out` / compared with `data`.
inline void FillPattern(u8* out, u32 seed, size_t n) {
  for (size_t at = 0; at < n; at += kPatternBlock) {
    std::memcpy(out + at, PatternRow(seed, at / kPatternBlock), std::min(kPatternBlock, n - at));
  }
}
inline bool HasPattern(const u8* data, u32 seed, size_t n) {
  for (size_t at = 0; at < n; at += kPatternBlock) {
    if (std::memcmp(data + at, PatternRow(seed, at / kPatternBlock), std::min(kPatternBlock, n - at)) != 0) return false;
  }
  return true;
}

// A record of exactly `total` bytes (at least 16): `tag`, then one byte field 3 of pattern bytes.
inline std::vector<u8> PatternRecord(const char* tag, u32 seed, size_t total) {
  // A long field costs 14 bytes with the record's header: a large record is made in one attempt.
  size_t payload = total > 65536 ? total - 14 : total > 24 ? total - 24 : 1;
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::vector<u8> data(payload);
    FillPattern(data.data(), seed, payload);
    records::QornLibClient r;
    r.StartRecord(tag);
    r.AddString(3, data.data(), static_cast<i32>(payload));
    const size_t got = static_cast<size_t>(r.GetTxLength());
    if (got == total) return {r.GetTxBuffer(), r.GetTxBuffer() + got};
    payload = payload + total - got;
  }
  return {};
}

// Whether `record` is PatternRecord(tag, seed, total), checked in place (a large reply is not made again
// to be compared): its size, tag and length word, and field 3 running to its end with the pattern bytes.
inline bool MatchesPatternRecord(const u8* record, size_t n, const char* tag, u32 seed, size_t total) {
  if (n != total || n < 8 || std::memcmp(record, tag, 4) != 0) return false;
  u32 length = 0;
  std::memcpy(&length, record + 4, 4);
  const u8* data = nullptr;
  i32 len = 0;
  if (length != n || !reply::Field(record, n, 3, &data, &len) || len <= 0 || data + len != record + n) return false;
  return HasPattern(data, seed, static_cast<size_t>(len));
}

// The test request: field 1 the reply's size, 2 the side record's, 4 the seed, 3 pattern bytes up to
// `total` bytes in all.
inline std::vector<u8> TestRequest(u32 seed, size_t total, u32 reply_bytes, u32 side_bytes) {
  size_t payload = total > 48 ? total - 48 : 1;
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::vector<u8> data(payload);
    FillPattern(data.data(), seed, payload);
    records::QornLibClient r;
    r.StartRecord("TEST");
    r.AddLong(1, reply_bytes);
    r.AddLong(2, side_bytes);
    r.AddLong(4, seed);
    r.AddString(3, data.data(), static_cast<i32>(payload));
    const size_t got = static_cast<size_t>(r.GetTxLength());
    if (got == total) return {r.GetTxBuffer(), r.GetTxBuffer() + got};
    payload = payload + total - got;
  }
  return {};
}

struct TestAsk {
  u32 reply_bytes = 0;
  u32 side_bytes = 0;
  u32 seed = 0;
  bool ok = false;
};

// What a test request asks for, and whether its pattern bytes are intact.
inline TestAsk ReadTestRequest(const u8* record, size_t n) {
  TestAsk a;
  i32 v = 0;
  if (n < 8 || std::memcmp(record, "TEST", 4) != 0) return a;
  if (reply::Long(record, n, 1, &v)) a.reply_bytes = static_cast<u32>(v);
  if (reply::Long(record, n, 2, &v)) a.side_bytes = static_cast<u32>(v);
  if (reply::Long(record, n, 4, &v)) a.seed = static_cast<u32>(v);
  const u8* data = nullptr;
  i32 len = 0;
  if (!reply::Field(record, n, 3, &data, &len) || len <= 0) return a;
  if (!HasPattern(data, a.seed, static_cast<size_t>(len))) return a;
  a.ok = true;
  return a;
}

// One test request through billboard `b`, with a deadline `deadline_s` seconds on, the reply checked byte
// for byte: 0 exact, 11 no request object, 20 no reply (its reason on standard error: a failure under load
// is otherwise hard to tell apart), 30 main reply differs, 31 side reply differs.
inline int RequestOnce(QueryExchangeBillboard* b, u32 seed, size_t request_bytes, u32 reply_bytes, u32 side_bytes,
                       u32 deadline_s) {
  auto r = QueryExchangeRequest::Acquire(b);
  if (!r) return 11;
  const std::vector<u8> req = TestRequest(seed, request_bytes, reply_bytes, side_bytes);
  r->AttachTxBytes(req.data(), static_cast<i32>(req.size()));
  r->SetDeadline(0, time(nullptr) + deadline_s);
  if (r->Execute(nullptr) != 1) {
    const records::ByteRange failed = r->MainReply();
    const u8* reason = nullptr;
    i32 n = 0;
    if (reply::Field(failed.data(), failed.size(), 20, &reason, &n) && n > 0) {
      std::fprintf(stderr, "request %u: %.*s\n", seed, n, reinterpret_cast<const char*>(reason));
    }
    return 20;
  }
  const records::ByteRange main = r->MainReply();
  if (!MatchesPatternRecord(main.data(), main.size(), "RPLY", seed, reply_bytes)) return 30;
  if (side_bytes > 0) {
    const records::ByteRange side = r->SideReply();
    if (!MatchesPatternRecord(side.data(), side.size(), "SIDE", seed, side_bytes)) return 31;
  }
  return 0;
}

}  // namespace lw::exchange::testing
