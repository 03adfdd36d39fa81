/*
 * Turns UTF-16 into UTF-8 in one forward pass. The loop settles each unit as a pair, a lone
 * surrogate or a plain character, then hands one code point to the encoder, which picks the byte
 * count by range.
 */
#include "foundation/encoding/utf16.h"

#include "platform/types.h"

namespace lw::foundation {

namespace {

constexpr u32 kReplacement = 0xFFFD;

bool IsHigh(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLow(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

void Put(u32 cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  // Worst case: a single unit yields at most three bytes and a pair only four, so appending never
  // outgrows this reservation.
  out.reserve(text.size() * 3);
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (IsHigh(c) && i + 1 < text.size() && IsLow(text[i + 1])) {
      // Each half carries ten bits: 0xDBFF, 0xDFFF gives 0x10000 + (0x3FF << 10) + 0x3FF =
      // 0x10FFFF.
      Put(0x10000 + ((static_cast<u32>(c) - 0xD800) << 10) + (static_cast<u32>(text[i + 1]) - 0xDC00), &out);
      // Skips the low half, which would otherwise come out again as U+FFFD.
      ++i;
    } else if (IsHigh(c) || IsLow(c)) {
      Put(kReplacement, &out);
    } else {
      Put(c, &out);
    }
  }
  return out;
}

}  // namespace lw::foundation
