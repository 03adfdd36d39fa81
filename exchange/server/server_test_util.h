// Helpers of the serving side's tests and of the exchange peer program: records of an exact size whose
// bytes follow a pattern (so either side can check them byte for byte), and the test request that asks
// a server for a reply and a side record of given sizes.
#pragma once

#include <cstring>
#include <vector>

#include "exchange/request/reply_parts.h"
#include "platform/types.h"
#include "records/client/qorn_lib_client.h"

namespace lw::exchange::testing {

inline u8 PatternByte(u32 seed, size_t i) { return static_cast<u8>((i * 131u + seed * 7u + (i >> 9)) & 0xFF); }

// A record of exactly `total` bytes (at least 16): `tag`, then one byte field 3 of pattern bytes.
inline std::vector<u8> PatternRecord(const char* tag, u32 seed, size_t total) {
  // A long field costs 14 bytes with the record's header: a large record is made in one attempt.
  size_t payload = total > 65536 ? total - 14 : total > 24 ? total - 24 : 1;
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::vector<u8> data(payload);
    for (size_t i = 0; i < payload; ++i) data[i] = PatternByte(seed, i);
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
  for (i32 i = 0; i < len; ++i) {
    if (data[i] != PatternByte(seed, static_cast<size_t>(i))) return false;
  }
  return true;
}

// The test request: field 1 the reply's size, 2 the side record's, 4 the seed, 3 pattern bytes up to
// `total` bytes in all.
inline std::vector<u8> TestRequest(u32 seed, size_t total, u32 reply_bytes, u32 side_bytes) {
  size_t payload = total > 48 ? total - 48 : 1;
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::vector<u8> data(payload);
    for (size_t i = 0; i < payload; ++i) data[i] = PatternByte(seed, i);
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
  for (i32 i = 0; i < len; ++i) {
    if (data[i] != PatternByte(a.seed, static_cast<size_t>(i))) return a;
  }
  a.ok = true;
  return a;
}

}  // namespace lw::exchange::testing
