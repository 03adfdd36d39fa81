#include "records/tools/scrambled_frame.h"

#include <cstring>
#include <memory>
#include <new>

#include "platform/clock.h"
#include "records/client/qorn_lib_client.h"
#include "records/codec/field_iterator.h"

namespace lw::records {

namespace {

constexpr u32 kTagScrb = 0x42524353u;  // "SCRB"
constexpr i32 kHeader = 16;

// The tick count plus a random number, both from the process clock.
u32 Salt() { return ((plat::TickCountMs() & 0xFFFFu) + plat::RandomU32()) & 0xFFFFu; }

// out[i] = src[i] + sign * key[k + i], the key repeating; *k is where the key stands after the run. The
// inner loop runs over contiguous key bytes so that the compiler can vectorise it.
void Shift(u8* out, const u8* src, i32 len, const u8* key, i32 keyLength, i32* k, bool add) {
  i32 i = 0;
  while (i < len) {
    const i32 run = keyLength - *k < len - i ? keyLength - *k : len - i;
    const u8* kk = key + *k;
    if (add) {
      for (i32 t = 0; t < run; ++t) out[i + t] = static_cast<u8>(src[i + t] + kk[t]);
    } else {
      for (i32 t = 0; t < run; ++t) out[i + t] = static_cast<u8>(src[i + t] - kk[t]);
    }
    i += run;
    *k += run;
    if (*k == keyLength) *k = 0;
  }
}

}  // namespace

void ScrambleFrame(QornLibClient& client, u32 kind, const u8* key, i32 keyLength) {
  const i32 n = client.GetTxLength();
  // A record shorter than a header, or no key, has nothing a peer could undo: the buffer stays.
  if (n < 8 || !key || keyLength < 1 || client.GetWriteFault()) return;
  const u32 salt = Salt();
  const i32 m = n - 4;
  std::unique_ptr<u8[]> plain(new (std::nothrow) u8[static_cast<size_t>(m)]);
  if (!plain) return;
  std::memcpy(plain.get(), client.GetTxBuffer(), 4);
  std::memcpy(plain.get() + 4, client.GetTxBuffer() + kRecordHeaderSize, static_cast<size_t>(n - kRecordHeaderSize));
  if (!client.GrowTx(12, 0)) return;
  u8* const tx = client.GetTxBuffer();  // read after the growth, which may move the buffer

  foundation::StoreU32(tx, kTagScrb);
  foundation::StoreU32(tx + 4, static_cast<u32>(n + 12));
  foundation::StoreU32(tx + 8, (salt << 16) | (kind & 0xFFFFu));
  foundation::StoreU32(tx + 12, 0);
  const i32 r = static_cast<i32>(salt % static_cast<u32>(m));
  i32 k = static_cast<i32>(salt % static_cast<u32>(keyLength));
  u8* out = tx + kHeader;
  // The rotation is two contiguous runs: P[r..m) then P[0..r).
  Shift(out, plain.get() + r, m - r, key, keyLength, &k, true);
  Shift(out + (m - r), plain.get(), r, key, keyLength, &k, true);
  client.SetWrittenRecord(n + 12);
}

i32 UnscrambleFrame(QornLibClient& client, const u8* frame, i32 frameLength, const u8* key, i32 keyLength) {
  if (!key || keyLength < 1) return 0;
  // A frame must hold its header and at least a tag, and say its own length: anything else would make
  // the rotation divide by zero or read past the frame.
  if (!frame || frameLength < kHeader + 4 || foundation::LoadU32(frame) != kTagScrb ||
      foundation::LoadU32(frame + 4) != static_cast<u32>(frameLength)) {
    return 0;
  }
  const u32 salt = foundation::LoadU16(frame + 10);
  const i32 m = frameLength - kHeader;
  const i32 r = static_cast<i32>(salt % static_cast<u32>(m));
  i32 k = static_cast<i32>(salt % static_cast<u32>(keyLength));
  std::unique_ptr<u8[]> record(new (std::nothrow) u8[static_cast<size_t>(m) + 4]);
  if (!record) return 0;
  const u8* payload = frame + kHeader;
  // Payload byte i came from P[(r + i) mod m]; P is built at record + 4, so that P[0..4) (the tag)
  // then moves to the front and P[4..) already stands at byte 8.
  u8* plain = record.get() + 4;
  Shift(plain + r, payload, m - r, key, keyLength, &k, false);
  Shift(plain, payload + (m - r), r, key, keyLength, &k, false);
  std::memmove(record.get(), plain, 4);
  foundation::StoreU32(record.get() + 4, static_cast<u32>(m + 4));
  // The record replaces whatever the receive buffer held.
  client.SetReply(record.get(), m + 4);
  return 1;
}

QornLibKeyBlob::~QornLibKeyBlob() { Release(); }

void QornLibKeyBlob::Release() {
  if (data_ && owned_) {
    explicit_bzero(data_, static_cast<size_t>(length_));
    std::free(data_);
  }
  data_ = nullptr;
  length_ = 0;
  owned_ = false;
}

void QornLibKeyBlob::Set(u32 kind, const u8* data, i32 length) {
  Release();
  kind_ = kind;
  if (!data || length <= 0) return;
  data_ = static_cast<u8*>(std::malloc(static_cast<size_t>(length)));
  if (!data_) return;
  std::memcpy(data_, data, static_cast<size_t>(length));
  length_ = length;
  owned_ = true;
}

void QornLibKeyBlob::Borrow(u32 kind, const u8* data, i32 length) {
  Release();
  kind_ = kind;
  if (!data || length <= 0) return;
  data_ = const_cast<u8*>(data);
  length_ = length;
}

}  // namespace lw::records
