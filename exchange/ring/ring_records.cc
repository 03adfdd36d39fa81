/*
 * Moves records between client buffers and a ring by reshaping the bytes around the ring's own
 * append, read and collect calls. The record mode decides the shape: in mode 0 the first 8 bytes
 * are cut off on the way in and a fresh "DATS" header is put in front on the way out, so the
 * sender's tag is lost; in other modes the bytes pass whole. No state is kept here between calls,
 * so a reader's place lives in the caller's cursor. The self-test drives these same functions over
 * a ring on its own stack.
 */
#include "exchange/ring/ring_records.h"

#include <array>
#include <cstring>
#include <vector>

namespace lw::exchange {

namespace {
constexpr i32 kTagAndLength = 8;
}  // namespace

i32 AppendRecord(Ring& ring, const records::QornLibClient& buffer, u32 key, u32* out_pos) {
  const u8* data = buffer.GetTxBuffer();
  i32 n = buffer.GetTxLength();
  if (ring.RecordMode() == 0) {
    n -= kTagAndLength;
    data += kTagAndLength;
  }
  // A mode 0 buffer holding just its header (8 - 8 = 0) still goes in, as a record with an empty
  // body. n is signed so that a shorter buffer lands here too, instead of turning into a huge u32
  // in the cast below.
  if (n < 1 || data == nullptr) return ring.Append(nullptr, 0, key, out_pos);
  return ring.Append(data, static_cast<u32>(n), key, out_pos);
}

i32 ReadNextRecord(const Ring& ring, u32* cursor, records::QornLibClient* buffer, u32 key) {
  std::vector<u8> body;
  const i32 result = ring.ReadNext(cursor, &body, key);
  // The read has already run, so a null buffer still yields its result. When no record was found
  // the buffer keeps its former content.
  if (buffer == nullptr || (result != kReadDelivered && result != kReadOtherKey)) return result;
  buffer->Clear();
  if (ring.RecordMode() == 0) {
    buffer->StartRecord("DATS");
    if (result == kReadDelivered && !body.empty()) buffer->AppendRaw(body.data(), static_cast<i32>(body.size()));
  } else if (result == kReadDelivered && !body.empty()) {
    buffer->AttachTxBuffer(body.data(), static_cast<i32>(body.size()), 1);
  }
  return result;
}

i32 ReadInfoAt(Ring& ring, u32 pos, records::QornLibClient* info) {
  Ring::RecordInfo r;
  if (info == nullptr || ring.ReadInfoAt(pos, &r) == 0) return 0;
  // Fields hold 32 bits, so on a 64-bit process these values serve for comparing addresses, not
  // for getting a pointer back.
  auto low32 = [](const u8* p) { return static_cast<u32>(reinterpret_cast<uintptr_t>(p)); };
  info->Clear();
  info->StartRecord("DATS");
  for (u32 i = 0; i < r.header_word_count; ++i) info->AddLong(200 + i, r.header_words[i]);
  info->AddLong(110, r.pos);
  info->AddLong(111, r.total);
  info->AddLong(112, r.pad);
  info->AddLong(113, r.body_len);
  info->AddLong(120, low32(r.record_address));
  info->AddLong(121, low32(r.body_address));
  info->AddLong(122, low32(r.data_address));
  info->AddLong(123, r.body_wraps ? 1 : 0);
  info->AddString(124, r.first_body_bytes, 8);
  return 1;
}

i32 CollectRecords(Ring& ring, u32 tag, bool exclude, records::QornLibClient* buffer) {
  // 1 is also the result when nothing matched, so callers can't tell a null buffer from an empty
  // selection.
  if (buffer == nullptr) return 1;
  buffer->Clear();
  buffer->StartRecord("ARAY");
  return ring.Collect(tag, exclude, [buffer](u32, const std::vector<u8>& body) {
    buffer->EmbedRecordBytes(body.data(), static_cast<i32>(body.size()));
  });
}

// Unlike CollectRecords this neither clears the buffer nor starts a record: the caller must have
// one open, and what it already holds stays in front.
void CollectAll(Ring& ring, records::QornLibClient* buffer) {
  if (buffer == nullptr) return;
  (void)ring.Collect(0, false, [buffer](u32, const std::vector<u8>& body) {
    buffer->EmbedRecordBytes(body.data(), static_cast<i32>(body.size()));
  });
}

namespace internal {

bool ExerciseRounds(u32 rounds) {
  constexpr u32 kSize = 128;
  RingHeader header;
  std::array<u8, kSize> data{};
  Ring::Init(&header, data.data(), kSize);
  const u8* begin = reinterpret_cast<const u8*>(&header);
  const u8* end = reinterpret_cast<const u8*>(&header + 1);
  // The data area lies outside the header's mapping: give the view the span that holds both.
  const u8* lo = begin < data.data() ? begin : data.data();
  const u8* hi = end > data.data() + kSize ? end : data.data() + kSize;
  Ring ring(&header, data.data(), lo, hi);
  if (!ring.valid()) return false;

  static const char kText[] = "asdsdsbcde";
  // Record lengths in a fixed order, the same each run: the minimal standard generator (multiplier 48271,
  // modulus 2^31 - 1) from 1.
  u32 state = 1;
  // The product needs 64 bits: a state just under 2^31 times 48271 overflows u32. The first draw
  // is 48271, and 48271 % 5 + 1 gives a text of 2 bytes.
  auto draw = [&state] { return state = static_cast<u32>(static_cast<u64>(state) * 48271u % 2147483647u); };
  bool sound = true;
  records::QornLibClient record, collected;
  for (u32 i = 0; i < rounds && sound; ++i) {
    const i32 n = static_cast<i32>(draw() % 5 + 1);
    record.Clear();
    record.StartRecord("TEST");
    record.AddString(32, reinterpret_cast<const u8*>(kText), n);
    if (AppendRecord(ring, record, 0, nullptr) != 1) return false;
    // Every record (exclude "QQQQ"): the newest is the one just appended.
    if (CollectRecords(ring, TagWord("QQQQ"), true, &collected) < 2) return false;
    const u8* tx = collected.GetTxBuffer();
    const i32 len = collected.GetTxLength();
    // The length test comes first so that memcmp stays inside the collected bytes.
    const i32 sent = record.GetTxLength();
    // "ARAY" header, then '+' and the newest record.
    sound = len >= 9 + sent && std::memcmp(tx + 9, record.GetTxBuffer(), static_cast<size_t>(sent)) == 0;
  }
  // Keyed reads: no key for the first hundred, then each record for its own key.
  u32 cursor = ring.WritePos();
  // The cursor starts at the write position, past the records left by the rounds above. One read
  // follows each append, so the reader stays right behind the writer.
  for (u32 i = 0; i < 200 && sound; ++i) {
    const u32 key = i < 100 ? 0 : i;
    record.Clear();
    record.StartRecord("TEST");
    record.AddString(32, reinterpret_cast<const u8*>(kText), 3);
    if (AppendRecord(ring, record, key, nullptr) != 1) return false;
    sound = ReadNextRecord(ring, &cursor, &collected, key) == kReadDelivered &&
            collected.GetTxLength() == record.GetTxLength();
  }
  return sound;
}

}  // namespace internal

i32 Exercise(i32 mode) {
  // The verdict is dropped and 0 returned either way; call ExerciseRounds to learn whether the
  // ring held.
  if (mode == 1) (void)internal::ExerciseRounds(3000000);
  return 0;
}

}  // namespace lw::exchange
