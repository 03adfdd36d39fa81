// The ring in one process: the byte layout of records (a record wrapped at the end of the data area),
// the edge cases of lengths, reads, walks and positions that pass 2^32.
#include "exchange/ring/ring_buffer.h"

#include <cstring>

#include <gtest/gtest.h>

#include "exchange/ring/ring_test_util.h"
#include "exchange/testing/exchange_test_access.h"
#include "platform/thread_id.h"

namespace lw::exchange {
namespace {

using testing::Bytes;
using testing::SharedRing;

std::vector<u8> Body(u32 n, u8 seed) {
  std::vector<u8> b(n);
  for (u32 i = 0; i < n; ++i) b[i] = static_cast<u8>(seed + i);
  return b;
}

u32 AppendBody(Ring& ring, const std::vector<u8>& b, u32 key = 0) {
  u32 pos = 0xDEAD;
  EXPECT_EQ(ring.Append(b.data(), static_cast<u32>(b.size()), key, &pos), 1);
  return pos;
}

TEST(RingBuffer, RecordWrappedAtTheEndKeepsItsWordsAtWrappedOffsets) {
  SharedRing shared(256);
  shared.header()->record_header_size = 0;  // as the mall lays its rings out
  Ring ring = shared.ring();
  ASSERT_TRUE(ring.valid());
  // 4 x 44 + 72 = 248: the sixth record starts 8 bytes before the end.
  for (u32 n : {1u, 2u, 3u, 4u, 32u}) AppendBody(ring, Body(n, 0x10));
  EXPECT_EQ(shared.header()->record_header_size, 36u);
  const std::vector<u8> body = {'Q', 'E', 'R', 'Q', 1, 2, 3, 4, 5, 6};
  EXPECT_EQ(AppendBody(ring, body, 0x77), 248u);

  const u8* d = shared.data();
  auto word = [&](u32 off) {
    u32 v;
    std::memcpy(&v, d + off, 4);
    return v;
  };
  EXPECT_EQ(word(248), 52u | 2u << 29);  // total 52, 2 pad bytes, complete
  EXPECT_EQ(word(252), plat::CurrentProcessId());
  EXPECT_EQ(word(0), plat::CurrentThreadId());
  EXPECT_EQ(word(8), 0u);
  EXPECT_EQ(word(12), 0x77u);  // recipient key
  EXPECT_EQ(word(16) | word(20) | word(24), 0u);
  EXPECT_EQ(std::vector<u8>(d + 28, d + 38), body);
  EXPECT_EQ(word(40), 52u);  // trailer
  EXPECT_EQ(word(0xF4), 72u);  // the previous record's trailer just before

  const RingHeader& h = *shared.header();
  EXPECT_EQ(h.write_pos, 300u);
  EXPECT_EQ(h.complete_pos, 300u);
  EXPECT_EQ(h.ticker, 6u);
  EXPECT_EQ(h.wrap_count, 1u);
  EXPECT_EQ(h.size, 256u);
  EXPECT_EQ(h.data_offset, 64);

  // Every operation finds the wrapped words.
  u32 cursor = 248;
  std::vector<u8> out;
  EXPECT_EQ(ring.ReadNext(&cursor, &out, 0x77), kReadDelivered);
  EXPECT_EQ(out, body);
  EXPECT_EQ(cursor, 300u);
  EXPECT_EQ(ring.SwapTag(248, TagWord("QERQ"), TagWord("QERS"), true), 1);
  EXPECT_EQ(ring.SwapTag(248, TagWord("QERQ"), TagWord("QERS"), true), 0);
  EXPECT_EQ(word(16), plat::CurrentProcessId());
  EXPECT_EQ(ring.Requeue(248), 1);
  EXPECT_EQ(word(28), TagWord("QERQ"));
  EXPECT_EQ(word(16) | word(20), 0u);
  EXPECT_EQ(word(24), 1u);
  // One hold for several claimed forms: the tag that matched is returned, none leaves the tag alone.
  EXPECT_EQ(ring.SwapTagFromAny(248, {TagWord("QERS"), TagWord("QERW")}, TagWord("QERD")), 0u);
  EXPECT_EQ(word(28), TagWord("QERQ"));
  EXPECT_EQ(ring.SwapTagFromAny(248, {TagWord("QERS"), TagWord("QERQ")}, TagWord("QERW")), TagWord("QERQ"));
  EXPECT_EQ(word(28), TagWord("QERW"));
  EXPECT_EQ(ring.SwapTag(248, TagWord("QERW"), TagWord("QERQ"), false), 1);
  int seen = 0;
  EXPECT_EQ(ring.Collect(TagWord("QERQ"), false, [&](u32 pos, const std::vector<u8>& b) {
    EXPECT_EQ(pos, 248u);
    EXPECT_EQ(b, body);
    ++seen;
  }), 2);
  EXPECT_EQ(seen, 1);
}

// A body given in pieces is one record, its pieces back to back, also where it wraps at the end of the
// data area; a piece without data and a body too large for the ring are refused.
TEST(RingBuffer, PiecesMakeOneBodyAcrossTheEnd) {
  SharedRing shared(256);
  Ring ring = shared.ring();
  ASSERT_TRUE(ring.valid());
  for (u32 n : {1u, 2u, 3u, 4u}) AppendBody(ring, Body(n, 0x10));
  const std::vector<u8> a = Bytes("QE"), b = Bytes("RQ12345"), c = Body(60, 0x40);
  u32 pos = 0;
  ASSERT_EQ(ring.AppendPieces({{a.data(), 2}, {nullptr, 0}, {b.data(), 7}, {c.data(), 60}}, 0x77, &pos), 1);
  EXPECT_EQ(pos, 176u);  // the body runs from 212 to 281: its last piece wraps 35 bytes in
  std::vector<u8> want = a;
  want.insert(want.end(), b.begin(), b.end());
  want.insert(want.end(), c.begin(), c.end());
  u32 cursor = pos;
  std::vector<u8> out;
  EXPECT_EQ(ring.ReadNext(&cursor, &out, 0x77), kReadDelivered);
  EXPECT_EQ(out, want);

  const u32 before = ring.WritePos();
  EXPECT_EQ(ring.AppendPieces({{a.data(), 2}, {nullptr, 5}}, 0, &pos), 0);
  EXPECT_EQ(ring.AppendPieces({{c.data(), 30}, {c.data(), 30}, {c.data(), 30}, {c.data(), 30}, {c.data(), 30},
                               {c.data(), 30}, {c.data(), 30}, {c.data(), 30}, {c.data(), 30}},
                              0, &pos),
            0);
  EXPECT_EQ(ring.WritePos(), before);
}

TEST(RingBuffer, LengthsPadAndRefusal) {
  struct Case {
    u32 n;
    u32 total;
    u32 pad;
  } cases[] = {{1, 44, 3}, {2, 44, 2}, {3, 44, 1}, {4, 44, 0}, {5, 48, 3}, {6, 48, 2}, {7, 48, 1}, {8, 48, 0}};
  for (const Case& c : cases) {
    SharedRing shared(256);
    Ring ring = shared.ring();
    AppendBody(ring, Body(c.n, 1));
    EXPECT_EQ(RingTestAccess::WordAt(ring, 0), c.total | c.pad << 29) << c.n;
    EXPECT_EQ(ring.WritePos(), c.total);
  }
  SharedRing shared(256);
  Ring ring = shared.ring();
  const std::vector<u8> big = Body(149, 0);  // total 192 = 3/4 of 256
  EXPECT_EQ(ring.Append(big.data(), 149, 0, nullptr), 0);
  EXPECT_EQ(ring.Append(big.data(), 148, 0, nullptr), 1);  // total 188
  EXPECT_EQ(ring.Append(big.data(), 0, 0, nullptr), 1);    // empty: nothing written
  EXPECT_EQ(ring.Ticker(), 1u);
}

TEST(RingBuffer, ReadNextResults) {
  SharedRing shared(256);
  Ring ring = shared.ring();
  u32 cursor = 0;
  std::vector<u8> out = {9};
  EXPECT_EQ(ring.ReadNext(&cursor, &out, 0), kReadNothing);
  EXPECT_EQ(out, std::vector<u8>{9});  // untouched

  AppendBody(ring, Bytes("for seven"), 7);
  AppendBody(ring, Bytes("for anyone"), 0);
  EXPECT_EQ(ring.ReadNext(&cursor, &out, 8), kReadOtherKey);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(ring.ReadNext(&cursor, &out, 8), kReadDelivered);
  EXPECT_EQ(out, Bytes("for anyone"));
  cursor = 0;
  EXPECT_EQ(ring.ReadNext(&cursor, &out, 7), kReadDelivered);
  EXPECT_EQ(out, Bytes("for seven"));

  // Marked as being written: the cursor stays.
  shared.data()[3] |= 0x80;
  cursor = 0;
  EXPECT_EQ(ring.ReadNext(&cursor, &out, 0), kReadBeingWritten);
  EXPECT_EQ(cursor, 0u);
  shared.data()[3] &= 0x7F;

  // A damaged length counts as outside the window.
  shared.data()[0] = 0xFC;
  EXPECT_EQ(ring.ReadNext(&cursor, &out, 0), kReadOutside);

  // Overwritten: after more than a ring of appends cursor 0 is outside; the oldest intact record reads.
  for (int i = 0; i < 10; ++i) AppendBody(ring, Body(20, static_cast<u8>(i)));
  cursor = 0;
  EXPECT_EQ(ring.ReadNext(&cursor, &out, 0), kReadOutside);
  cursor = ring.OldestReadable();
  EXPECT_LE(ring.WritePos() - cursor, 256u);
  int delivered = 0;
  while (ring.ReadNext(&cursor, &out, 0) == kReadDelivered) ++delivered;
  EXPECT_EQ(cursor, ring.WritePos());
  EXPECT_EQ(delivered, 4);  // 4 x 60 bytes fit in 256
}

// One buffer read into again and again, as a request's reply buffer is: bodies shorter, equal and longer
// than what it holds, some wrapped at the end of the data area, each read gives exactly its body.
TEST(RingBuffer, ReadsIntoAReusedBufferGiveExactlyTheBody) {
  SharedRing shared(256);
  Ring ring = shared.ring();
  u32 cursor = 0;
  std::vector<u8> out(200, 0xEE);  // longer than any body, stale bytes past each
  int wrapped = 0;
  const u32 sizes[] = {120, 3, 3, 64, 1, 119, 120, 17, 90, 5, 148, 40};  // 148: the largest a record takes
  for (int lap = 0; lap < 4; ++lap) {
    for (u32 i = 0; i < std::size(sizes); ++i) {
      const std::vector<u8> body = Body(sizes[i], static_cast<u8>(16 * lap + i));
      const u32 pos = AppendBody(ring, body);
      Ring::RecordInfo info;
      ASSERT_EQ(ring.PeekInfoAt(pos, &info), 1);
      wrapped += info.body_wraps ? 1 : 0;
      ASSERT_EQ(ring.ReadNext(&cursor, &out, 0), kReadDelivered) << lap << " " << i;
      EXPECT_EQ(out, body) << lap << " " << i;
    }
  }
  EXPECT_GE(wrapped, 3) << "some bodies must cross the end of the data area";
}

TEST(RingBuffer, CollectSelectsByTagNewestFirst) {
  SharedRing shared(1024);
  Ring ring = shared.ring();
  for (const char* text : {"QERQone", "QERPtwo", "QERQthree"}) AppendBody(ring, Bytes(text));
  struct Case {
    u32 tag;
    bool exclude;
    std::vector<std::string> want;
  } cases[] = {
      {TagWord("QERQ"), false, {"QERQthree", "QERQone"}},
      {TagWord("QERQ"), true, {"QERPtwo"}},
      {0, false, {"QERQthree", "QERPtwo", "QERQone"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    const i32 result = ring.Collect(c.tag, c.exclude, [&](u32, const std::vector<u8>& b) {
      got.emplace_back(b.begin(), b.end());
    });
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(result, static_cast<i32>(c.want.size() + 1));
  }
  shared.header()->record_mode = 0;
  EXPECT_EQ(ring.Collect(0, false, nullptr), 1);
}

TEST(RingBuffer, PositionsPassTwoToTheThirtyTwo) {
  SharedRing shared(256);
  shared.header()->write_pos = shared.header()->complete_pos = 0xFFFFFF00u;
  Ring ring = shared.ring();
  u32 cursor = 0xFFFFFF00u;
  std::vector<u8> out;
  for (int i = 0; i < 40; ++i) {
    AppendBody(ring, Body(16, static_cast<u8>(i)));
    ASSERT_EQ(ring.ReadNext(&cursor, &out, 0), kReadDelivered) << i;
    EXPECT_EQ(out, Body(16, static_cast<u8>(i)));
    EXPECT_EQ(ring.CompletePos(), ring.WritePos());
  }
  EXPECT_LT(ring.WritePos(), 0x1000u);  // wrapped past 2^32
  EXPECT_EQ(ring.Ticker(), 40u);
  EXPECT_EQ(ring.WrapCount(), 8u);  // 40 x 56 bytes from a lap start cross 8 laps, 2^32 among them
}

TEST(RingBuffer, RefusesRingsOutsideTheMapping) {
  SharedRing shared(256);
  const u8* base = reinterpret_cast<const u8*>(shared.header());
  EXPECT_FALSE(Ring(shared.header(), nullptr, base, base + 64 + 255).valid());
  shared.header()->size = 96;
  EXPECT_FALSE(Ring(shared.header(), nullptr, base, base + 4096).valid());
  shared.header()->size = 256;
  shared.header()->data_offset = -64;
  EXPECT_FALSE(Ring(shared.header(), nullptr, base, base + 4096).valid());
  shared.header()->data_offset = 0;
  EXPECT_FALSE(Ring(shared.header(), nullptr, base, base + 4096).valid());
  shared.header()->data_offset = 8;  // over its own lock word
  EXPECT_FALSE(Ring(shared.header(), nullptr, base, base + 4096).valid());
}

TEST(RingBuffer, ReadRecentAndRecordInfo) {
  SharedRing shared(256);
  Ring ring = shared.ring();
  for (const char* text : {"QERQone", "QERQtwo", "QERQthree"}) AppendBody(ring, Bytes(text));
  std::vector<std::string> got;
  auto keep = [&](u32, const std::vector<u8>& b) { got.emplace_back(b.begin(), b.end()); };
  EXPECT_EQ(ring.ReadRecent(2, keep), 2);
  EXPECT_EQ(got, (std::vector<std::string>{"QERQthree", "QERQtwo"}));
  got.clear();
  EXPECT_EQ(ring.ReadRecent(50, keep), 3);  // no more than were ever appended

  // A record that starts 8 bytes before the end: its body wraps to the data start.
  SharedRing wrapped(256);
  wrapped.header()->write_pos = wrapped.header()->complete_pos = 248;
  Ring w = wrapped.ring();
  const u32 pos = AppendBody(w, Bytes("QERQ0123456789"));
  Ring::RecordInfo info;
  ASSERT_EQ(w.ReadInfoAt(pos, &info), 1);
  EXPECT_EQ(info.total, 56u);
  EXPECT_EQ(info.pad, 2u);
  EXPECT_EQ(info.body_len, 14u);
  EXPECT_EQ(info.header_word_count, 9u);
  EXPECT_EQ(info.body_address, wrapped.data() + 28);
  EXPECT_FALSE(info.body_wraps);
  EXPECT_EQ(std::string(info.first_body_bytes, info.first_body_bytes + 8), "QERQ0123");
  EXPECT_EQ(w.ReadInfoAt(pos + 4, &info), 0);

  // The lock-free look sees what the locked read sees (the body bytes wrap with the record)...
  Ring::RecordInfo peeked;
  ASSERT_EQ(w.PeekInfoAt(pos, &peeked), 1);
  EXPECT_EQ(std::memcmp(peeked.header_words, info.header_words, sizeof info.header_words), 0);
  EXPECT_EQ(peeked.total, info.total);
  EXPECT_EQ(peeked.body_len, info.body_len);
  EXPECT_EQ(peeked.body_address, info.body_address);
  EXPECT_EQ(std::string(peeked.first_body_bytes, peeked.first_body_bytes + 8), "QERQ0123");
  EXPECT_EQ(w.PeekInfoAt(pos + 4, &peeked), 0);
  // ...and refuses a record still being written and one a writer has lapped.
  u32* length_word = reinterpret_cast<u32*>(wrapped.data() + (pos & 255));
  *length_word |= kBeingWrittenBit;
  EXPECT_EQ(w.PeekInfoAt(pos, &peeked), 0);
  *length_word &= ~kBeingWrittenBit;
  for (int i = 0; i < 6; ++i) AppendBody(w, Bytes("QERQlapping the ring"));
  EXPECT_EQ(w.PeekInfoAt(pos, &peeked), 0);
}

// A record info is not zeroed when made: both reads must set every field, zero past a short body.
TEST(RingBuffer, RecordInfoReadsOverwriteEveryField) {
  SharedRing shared(256);
  Ring ring = shared.ring();
  const u32 pos = AppendBody(ring, Bytes("QERQx"));
  for (const bool peek : {false, true}) {
    SCOPED_TRACE(peek ? "PeekInfoAt" : "ReadInfoAt");
    Ring::RecordInfo info;
    std::memset(&info, 0xA5, sizeof info);
    ASSERT_EQ(peek ? ring.PeekInfoAt(pos, &info) : ring.ReadInfoAt(pos, &info), 1);
    EXPECT_EQ(info.header_word_count, 9u);
    EXPECT_EQ(info.header_words[kClaimerPidAt / 4], 0u);
    EXPECT_EQ(info.header_words[kRetryCountAt / 4], 0u);
    EXPECT_EQ(info.pos, pos);
    EXPECT_EQ(info.total, RecordTotal(5));
    EXPECT_EQ(info.pad, 3u);
    EXPECT_EQ(info.body_len, 5u);
    EXPECT_EQ(info.record_address, shared.data() + pos);
    EXPECT_EQ(info.body_address, shared.data() + pos + kRecordHeaderBytes);
    EXPECT_EQ(info.data_address, shared.data());
    EXPECT_FALSE(info.body_wraps);
    EXPECT_EQ(std::string(info.first_body_bytes, info.first_body_bytes + 8), std::string("QERQx\0\0\0", 8));
  }
}

TEST(RingBuffer, RepairReleasesARecordLeftWithoutItsTrailer) {
  SharedRing shared(256);
  Ring ring = shared.ring();
  AppendBody(ring, Bytes("QERQfirst"));
  const u32 pos = AppendBody(ring, Bytes("QERQhalf"));
  // As a writer killed right after publishing WritePos leaves it.
  u32* words = reinterpret_cast<u32*>(shared.data());
  words[pos / 4] |= 0x80000000u;
  words[(pos + 44 - 4) / 4] = 0;
  shared.header()->complete_pos = pos;
  u32 cursor = pos;
  std::vector<u8> out;
  EXPECT_EQ(ring.ReadNext(&cursor, &out, 0), kReadBeingWritten);
  EXPECT_EQ(ring.RepairComplete(), 0);
  EXPECT_EQ(ring.CompletePos(), ring.WritePos());
  EXPECT_EQ(ring.ReadNext(&cursor, &out, 0), kReadDelivered);
  EXPECT_EQ(std::string(out.begin(), out.begin() + 4), "QERD");
  EXPECT_EQ(ring.RepairComplete(), 1);
}

TEST(RingBuffer, DumpListsTheCurrentLapNewestFirst) {
  SharedRing shared(256);
  Ring ring = shared.ring();
  AppendBody(ring, Bytes("QERQabc"));
  AppendBody(ring, Bytes("BBEDxy"));
  char* text = nullptr;
  size_t length = 0;
  FILE* out = open_memstream(&text, &length);
  ring.Dump(out);
  fclose(out);
  const std::string dump(text, length);
  free(text);
  EXPECT_EQ(dump.rfind("#1, BBED, 44\n  ", 0), 0u) << dump;
  EXPECT_NE(dump.find("#2, QERQ, 44\n  "), std::string::npos) << dump;
  EXPECT_NE(dump.find(" 51455251 616263 "), std::string::npos) << dump;

  shared.header()->record_mode = 0;
  text = nullptr;
  out = open_memstream(&text, &length);
  ring.Dump(out);
  fclose(out);
  const std::string raw(text, length);
  free(text);
  EXPECT_EQ(raw.rfind("#1, DATS, 44\n  ", 0), 0u) << raw;
}

}  // namespace
}  // namespace lw::exchange
