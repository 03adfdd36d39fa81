/*
 * Encodes a request envelope straight into the caller's bytes. The caller sizes the buffer with
 * EnvelopeHeadBound and passes the same content to WriteEnvelopeHead, where PutText and PutLong
 * each write one field and return the place for the next. Both entry points have to count the same
 * fields, or the bound no longer covers what is written.
 */
#include "exchange/request/request_envelope.h"

#include <cstring>

#include "exchange/ring/envelope_fields.h"
#include "foundation/encoding/little_endian.h"

namespace lw::exchange::internal {
namespace {

// A compact text holds up to 127 bytes behind a one-byte length; a longer one takes a four-byte length.
constexpr size_t kCompactTextMost = 127;
constexpr size_t kRecordHeadBytes = 8;
constexpr size_t kAddressBytes = sizeof(ExchangeAddress::words);
constexpr size_t kLongFieldBytes = 6;

// Mark, field number and length take 3 bytes in the compact form and 6 in the long one: 127 text
// bytes need 130, 128 need 134.
size_t TextFieldBytes(size_t length) { return length <= kCompactTextMost ? 3 + length : 6 + length; }

u8* PutText(u8* p, u32 id, const void* data, size_t length) {
  if (length <= kCompactTextMost) {
    p[0] = 't';
    p[1] = static_cast<u8>(id);
    p[2] = static_cast<u8>(length);
    p += 3;
  } else {
    p[0] = 's';
    p[1] = static_cast<u8>(id);
    foundation::StoreU32(p + 2, static_cast<u32>(length));
    p += 6;
  }
  std::memcpy(p, data, length);
  return p + length;
}

u8* PutLong(u8* p, u32 id, u32 value) {
  p[0] = 'E';
  p[1] = static_cast<u8>(id);
  foundation::StoreU32(p + 2, value);
  return p + kLongFieldBytes;
}

}  // namespace

size_t EnvelopeHeadBound(const EnvelopeContent& c) {
  // Without name, text or file this is 8 + 7 + 4 + 6 + 70 + 6 + 1 = 102. The 1 for the embedding
  // mark is counted even when nothing is embedded.
  size_t n = kRecordHeadBytes + TextFieldBytes(sizeof c.carried_tag) + TextFieldBytes(c.name != nullptr ? c.name_length : 1) +
             kLongFieldBytes + 2 * TextFieldBytes(kAddressBytes) + kLongFieldBytes + 1;
  if (c.text_length > 0) n += TextFieldBytes(c.text_length);
  if (c.request_file_length > 0) n += TextFieldBytes(c.request_file_length);
  return n;
}

size_t WriteEnvelopeHead(const EnvelopeContent& c, u8* out) {
  foundation::StoreU32(out, c.envelope_tag);
  u8* p = out + kRecordHeadBytes;
  p = PutText(p, kEnvelopeTag, c.carried_tag, sizeof c.carried_tag);
  p = c.name != nullptr ? PutText(p, kEnvelopeName, c.name, c.name_length) : PutText(p, kEnvelopeName, "?", 1);
  p = PutLong(p, kEnvelopeEnvironment, c.environment);
  p = PutText(p, kEnvelopeAddress, c.address->words, kAddressBytes);
  p = PutText(p, kEnvelopeReplyTo, c.reply_to->words, kAddressBytes);
  p = PutLong(p, kEnvelopeFlags, c.flags);
  if (c.text_length > 0) p = PutText(p, kEnvelopeCallerText, c.text, c.text_length);
  if (c.request_file_length > 0) p = PutText(p, kEnvelopeRequestFile, c.request_file, c.request_file_length);
  if (c.embedded_length > 0) *p++ = '+';
  const size_t head = static_cast<size_t>(p - out);
  // Written last because the head's length is known only now; it counts the 8 leading bytes and
  // the mark too.
  foundation::StoreU32(out + 4, static_cast<u32>(head + c.embedded_length));
  return head;
}

}  // namespace lw::exchange::internal
