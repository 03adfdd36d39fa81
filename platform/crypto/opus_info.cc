/*
 * Builds and parses the DER of a small record that holds a program name and links, with no ASN.1
 * library. Writing goes from the inside out: EncodeOpusInfo wraps finished content with PutTagged,
 * because DER puts a length before the bytes it counts. Reading goes from the outside in:
 * ReadOpusInfo steps through the outer SEQUENCE with ReadElement and hands each known field to a
 * decoder, which opens the next layer the same way. An Element only points into the caller's
 * buffer, which must outlive it; the texts are copied out as UTF-16.
 */
#include "platform/crypto/opus_info.h"

namespace plat {
namespace {

// Lengths below 128 take one byte. Longer ones take 0x80 + count and then the count bytes, high
// byte first: 300 (0x012C) is collected as 2C 01 and written backwards, giving 82 01 2C.
void PutLength(std::vector<u8>* out, size_t n) {
  if (n < 0x80) {
    out->push_back(static_cast<u8>(n));
    return;
  }
  u8 bytes[8];
  int count = 0;
  while (n > 0) {
    bytes[count++] = static_cast<u8>(n & 0xFF);
    n >>= 8;
  }
  out->push_back(static_cast<u8>(0x80 | count));
  while (count > 0) out->push_back(bytes[--count]);
}

void PutTagged(std::vector<u8>* out, u8 tag, const std::vector<u8>& content) {
  out->push_back(tag);
  PutLength(out, content.size());
  out->insert(out->end(), content.begin(), content.end());
}

// One DER element inside [pos, end): tag, content span. Only definite lengths of up to 4 bytes.
struct Element {
  u8 tag = 0;
  const u8* content = nullptr;
  size_t length = 0;
};

// On success pos stands just past the element. On false it may already have moved into it, so a
// caller must give up instead of reading on.
bool ReadElement(const u8*& pos, const u8* end, Element* e) {
  if (end - pos < 2) return false;
  e->tag = *pos++;
  if ((e->tag & 0x1F) == 0x1F) return false;  // high tag numbers are never used here
  size_t len = *pos++;
  if (len & 0x80) {
    size_t count = len & 0x7F;
    // A count of 0 would be the indefinite form, which DER does not allow. At most four bytes keep
    // len within 32 bits.
    if (count == 0 || count > 4 || static_cast<size_t>(end - pos) < count) return false;
    len = 0;
    for (size_t i = 0; i < count; ++i) len = (len << 8) | *pos++;
  }
  // Compared with the bytes left, so that no pointer past the buffer is ever formed from an
  // untested length.
  if (static_cast<size_t>(end - pos) < len) return false;
  e->content = pos;
  e->length = len;
  pos += len;
  return true;
}

std::u16string FromBmp(const Element& e) {
  std::u16string s;
  for (size_t i = 0; i + 1 < e.length; i += 2)
    s.push_back(static_cast<char16_t>((e.content[i] << 8) | e.content[i + 1]));
  return s;
}

std::u16string FromAscii(const Element& e) {
  std::u16string s;
  for (size_t i = 0; i < e.length; ++i) s.push_back(static_cast<char16_t>(e.content[i]));
  return s;
}

// SpcString inside an explicit wrapper: [0] BMPString or [1] IA5String.
bool DecodeSpcString(const Element& wrapper, std::u16string* out) {
  const u8* pos = wrapper.content;
  Element e;
  if (!ReadElement(pos, wrapper.content + wrapper.length, &e)) return false;
  if (e.tag == 0x80) *out = FromBmp(e);
  else if (e.tag == 0x81) *out = FromAscii(e);
  else return false;
  return true;
}

// SpcLink inside an explicit wrapper: a URL or a file link is kept, a moniker is passed over.
bool DecodeSpcLink(const Element& wrapper, std::u16string* out) {
  const u8* pos = wrapper.content;
  Element e;
  if (!ReadElement(pos, wrapper.content + wrapper.length, &e)) return false;
  switch (e.tag) {
    case 0x80: *out = FromAscii(e); return true;  // url
    case 0xA1: return true;                       // moniker: not a link we copy
    case 0xA2: return DecodeSpcString(e, out);    // file
    default: return false;
  }
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  size_t i = 0;
  while (i < text.size()) {
    u8 c = static_cast<u8>(text[i]);
    // Stays U+FFFD for a byte that cannot start a sequence: a lone continuation byte (0x80 to
    // 0xBF) or 0xF8 and above.
    u32 cp = 0xFFFD;
    size_t need = 0;
    if (c < 0x80) { cp = c; }
    else if ((c & 0xE0) == 0xC0) { cp = c & 0x1F; need = 1; }
    else if ((c & 0xF0) == 0xE0) { cp = c & 0x0F; need = 2; }
    else if ((c & 0xF8) == 0xF0) { cp = c & 0x07; need = 3; }
    ++i;
    bool ok = c < 0x80 || need > 0;
    for (size_t k = 0; ok && k < need; ++k, ++i) {
      if (i >= text.size() || (static_cast<u8>(text[i]) & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (static_cast<u8>(text[i]) & 0x3F);
    }
    if (!ok || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp >= 0x10000) {
      // U+1F600 becomes 0xF600 here; its upper ten bits (0x3D) give 0xD83D and its lower ten
      // (0x200) give 0xDE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

bool EncodeOpusInfo(std::string_view programNameUtf8, std::string_view moreInfoUrl, std::vector<u8>* der) {
  std::vector<u8> body;
  if (!programNameUtf8.empty()) {
    std::vector<u8> bmp;
    // Each UTF-16 unit goes in high byte first; a character above U+FFFF goes in as its two
    // surrogates.
    for (char16_t ch : Utf8ToUtf16(programNameUtf8)) {
      bmp.push_back(static_cast<u8>(ch >> 8));
      bmp.push_back(static_cast<u8>(ch));
    }
    std::vector<u8> spcString;
    PutTagged(&spcString, 0x80, bmp);
    PutTagged(&body, 0xA0, spcString);
  }
  if (!moreInfoUrl.empty()) {
    std::vector<u8> ascii;
    for (char ch : moreInfoUrl) {
      if (static_cast<u8>(ch) >= 0x80) return false;
      ascii.push_back(static_cast<u8>(ch));
    }
    std::vector<u8> link;
    PutTagged(&link, 0x80, ascii);
    PutTagged(&body, 0xA1, link);
  }
  // Cleared only now, so a rejected URL leaves the caller's buffer as it was. With both texts
  // empty the result is 30 00, an empty SEQUENCE.
  der->clear();
  PutTagged(der, 0x30, body);
  return true;
}

bool ReadOpusInfo(const u8* der, size_t length, OpusInfo* out) {
  const u8* pos = der;
  Element seq;
  if (!ReadElement(pos, der + length, &seq) || seq.tag != 0x30) return false;
  const u8* p = seq.content;
  const u8* end = seq.content + seq.length;
  // Each field is optional: an absent one leaves its member of out as the caller passed it, and an
  // element with another tag is stepped over.
  while (p < end) {
    Element e;
    if (!ReadElement(p, end, &e)) return false;
    bool ok = true;
    if (e.tag == 0xA0) ok = DecodeSpcString(e, &out->programName);
    else if (e.tag == 0xA1) ok = DecodeSpcLink(e, &out->moreInfoLink);
    else if (e.tag == 0xA2) ok = DecodeSpcLink(e, &out->publisherLink);
    if (!ok) return false;
  }
  return true;
}

}  // namespace plat
