/*
 * Turns Base64 text into bytes and back, in either of two alphabets. Decoding looks each character
 * up in a 256-entry reverse table, masks the result to six bits and joins four of them into three
 * bytes. Both public decoders share one routine, which takes whole groups first and then a short
 * last group. It reports no errors: the byte count is the only result, and padding shortens its
 * own group without ending the text.
 */
#include "foundation/encoding/base64.h"

#include <array>

namespace lw::foundation {

namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The two marker values survive the decoder's mask of 63 as 62 (254) and 63 (255). The mirroring
// loop must come last, so that it also copies the entry for '='.
constexpr std::array<u8, 256> MakeReverse(const char* alphabet) {
  std::array<u8, 256> t{};
  for (auto& v : t) v = Base64::kNotInAlphabet;
  for (int i = 0; i < 64; ++i) t[static_cast<u8>(alphabet[i])] = static_cast<u8>(i);
  t['='] = Base64::kPad;
  // A byte with the high bit set counts like the same byte without it.
  for (int i = 128; i < 256; ++i) t[static_cast<size_t>(i)] = t[static_cast<size_t>(i - 128)];
  return t;
}

// Built at compile time: no first-use initialisation and no race.
constexpr std::array<u8, 256> kReverseStandard = MakeReverse(kStandard);
constexpr std::array<u8, 256> kReverseUrlSafe = MakeReverse(kUrlSafe);

// Decodes `len` characters of `text`; writes at most `capacity` bytes.
i32 DecodeSpan(i32 urlSafe, const u8* text, size_t len, u8* out, size_t capacity) {
  const u8* rev = Base64::ReverseTable(urlSafe);
  size_t count = 0;
  size_t i = 0;
  for (; i + 4 <= len; i += 4) {
    u8 a = rev[text[i]], b = rev[text[i + 1]], c = rev[text[i + 2]], d = rev[text[i + 3]];
    // Fast path for a group without padding in its last two places and with room for three bytes.
    // "TWFu" has the values 19, 22, 5 and 46, which join to 0x4D616E, "Man".
    if (c != Base64::kPad && d != Base64::kPad && count + 3 <= capacity) [[likely]] {
      const u32 v = static_cast<u32>(a & 63) << 18 | static_cast<u32>(b & 63) << 12 | static_cast<u32>(c & 63) << 6 |
                    static_cast<u32>(d & 63);
      out[count] = static_cast<u8>(v >> 16);
      out[count + 1] = static_cast<u8>(v >> 8);
      out[count + 2] = static_cast<u8>(v);
      count += 3;
      continue;
    }
    // Reached for padding or lack of room. In "TQ==" both pads become 0 and n drops to 1; 19 << 2
    // | 16 >> 4 gives 77, "M".
    size_t n = 3;
    if (c == Base64::kPad) { c = 0; --n; }
    if (d == Base64::kPad) { d = 0; --n; }
    u8 bytes[3] = {static_cast<u8>((a & 63) << 2 | (b & 63) >> 4), static_cast<u8>((b & 15) << 4 | (c & 63) >> 2),
                   static_cast<u8>((c & 3) << 6 | (d & 63))};
    // A group is written whole or not at all: with a capacity of 4, "TWFuTWFu" stops after 3
    // bytes.
    if (count + n > capacity) return static_cast<i32>(count);
    for (size_t k = 0; k < n; ++k) out[count + k] = bytes[k];
    count += n;
  }
  size_t rest = len - i;
  // Two characters carry 12 bits, enough for one byte, and three carry 18, enough for two. "TWE"
  // gives "Ma", and "TQ=" loses one byte to its pad and gives "M".
  if (rest >= 2) {
    u8 a = rev[text[i]], b = rev[text[i + 1]];
    u8 c = rest == 3 ? rev[text[i + 2]] : 0;
    size_t n = rest - 1;
    if (rest == 3 && c == Base64::kPad) { c = 0; --n; }
    u8 bytes[2] = {static_cast<u8>((a & 63) << 2 | (b & 63) >> 4), static_cast<u8>((b & 15) << 4 | (c & 63) >> 2)};
    if (count + n > capacity) return static_cast<i32>(count);
    for (size_t k = 0; k < n; ++k) out[count + k] = bytes[k];
    count += n;
  }
  return static_cast<i32>(count);
}

}  // namespace

const u8* Base64::ReverseTable(i32 urlSafe) { return urlSafe ? kReverseUrlSafe.data() : kReverseStandard.data(); }

i32 Base64::Decode(i32 urlSafe, const char* text, u8* out, size_t capacity) {
  if (text == nullptr || out == nullptr) return 0;
  std::string_view s(text);
  // The count is an i32: longer texts are decoded up to what that can report.
  if (capacity > INT32_MAX) capacity = INT32_MAX;
  return DecodeSpan(urlSafe, reinterpret_cast<const u8*>(s.data()), s.size(), out, capacity);
}

// The buffer counts a partial group as whole, so it is trimmed afterwards: 10 unpadded characters
// reserve 9 bytes and decode to 7.
std::vector<u8> Base64::Decode(i32 urlSafe, std::string_view text) {
  std::vector<u8> out(DecodedCapacity(text.size()));
  size_t cap = out.size() > INT32_MAX ? INT32_MAX : out.size();
  i32 n = DecodeSpan(urlSafe, reinterpret_cast<const u8*>(text.data()), text.size(), out.data(), cap);
  out.resize(static_cast<size_t>(n));
  return out;
}

void Base64::JoinGroup(u8* out, const u8 values[4]) {
  out[0] = static_cast<u8>((values[0] & 63) << 2 | (values[1] & 63) >> 4);
  out[1] = static_cast<u8>((values[1] & 15) << 4 | (values[2] & 63) >> 2);
  out[2] = static_cast<u8>((values[2] & 3) << 6 | (values[3] & 63));
}

// All three bytes are written whatever the result, which is not a length: the values 0, 0, 3, 63
// give the bytes 0, 0, 255 and return 2.
i32 Base64::DecodeGroup(const u8 values[4], u8* out) {
  JoinGroup(out, values);
  return (out[0] < 255) + (out[1] < 255) + (out[2] < 255);
}

size_t Base64::Encode(i32 urlSafe, const u8* data, size_t n, char* out) {
  const char* alphabet = urlSafe ? kUrlSafe : kStandard;
  size_t o = 0;
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    u32 v = static_cast<u32>(data[i]) << 16 | static_cast<u32>(data[i + 1]) << 8 | data[i + 2];
    // v has 24 bits, so this shift leaves just six and needs no mask.
    out[o++] = alphabet[v >> 18];
    out[o++] = alphabet[(v >> 12) & 63];
    out[o++] = alphabet[(v >> 6) & 63];
    out[o++] = alphabet[v & 63];
  }
  // One or two bytes are left, and the missing ones count as zero bits. A single "M" makes v
  // 0x4D0000, whose top sextets 19 and 16 give "TQ", followed by two pads.
  if (i < n) {
    u32 v = static_cast<u32>(data[i]) << 16 | (i + 1 < n ? static_cast<u32>(data[i + 1]) << 8 : 0u);
    out[o++] = alphabet[v >> 18];
    out[o++] = alphabet[(v >> 12) & 63];
    out[o++] = i + 1 < n ? alphabet[(v >> 6) & 63] : '=';
    out[o++] = '=';
  }
  out[o] = '\0';
  return o;
}

std::string Base64::Encode(i32 urlSafe, std::string_view data) {
  std::string out(EncodedLength(data.size()), '\0');
  // The terminator lands on the string's own closing NUL, one past its size, where writing a zero
  // is allowed.
  Encode(urlSafe, reinterpret_cast<const u8*>(data.data()), data.size(), out.data());
  return out;
}

}  // namespace lw::foundation
