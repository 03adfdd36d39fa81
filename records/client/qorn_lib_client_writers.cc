// Record frame writers and the plain field writers.
//
// Every writer grows the transmit buffer once, by exactly the bytes it writes, writes in place and then
// brings the open record's and the open sub-record's length words up to the write position.
#include <cstring>
#include <memory>
#include <new>

#include "foundation/encoding/ascii.h"
#include "foundation/values/rstring.h"
#include "records/client/qorn_lib_client.h"
#include "records/client/short_copy.h"
#include "records/codec/record_walk.h"
#include "records/codec/record_memory.h"

namespace lw::records {

using namespace ::lw::foundation;

namespace {

using internal::CopyShortBytes;

}  // namespace

using wire::kWide;

// ---- Common steps ----

void ClientWriter::MarkIfDuplicate(u32 id) {
  if (HasField(id)) duplicateSeen_ |= 1u;
}

u32 ClientWriter::HasField(u32 id) const {
  if (!writePos_ || writePos_ - txStart_ < 8) return 0;
  return wire::FindNth(FieldsAfterHeader(txStart_, writePos_), id, 0, nullptr) ? 1 : 0;
}

// ---- Frame ----

void ClientWriter::StartRecordU32(u32 tag) {
  if (!Reserve(8)) return;
  openSubLength_ = openSubStart_ = nullptr;
  std::memcpy(writePos_, &tag, 4);
  openRecordLength_ = writePos_ + 4;
  writePos_ += 8;
  foundation::StoreU32(openRecordLength_, 8);
}

void ClientWriter::StartRecord(const char* tag) {
  StartRecordU32(wire::TagValue(tag));
}

u8* ClientWriter::OpenSubRecordU32(u32 tag) {
  if (!Reserve(9)) return nullptr;
  *writePos_++ = '+';
  openSubStart_ = writePos_;
  std::memcpy(writePos_, &tag, 4);
  openSubLength_ = writePos_ + 4;
  writePos_ += 8;
  // Both lengths count the new header at once: a sub-record left empty still reads as a record of
  // 8 bytes, and a record that ends with it is whole.
  UpdateLengths();
  return openSubLength_;
}

void ClientWriter::OpenSubRecord(const char* tag) {
  OpenSubRecordU32(wire::TagValue(tag));
}

void ClientWriter::CloseSubRecord() { openSubLength_ = openSubStart_ = nullptr; }

void ClientWriter::AddStreamMagic() {
  openSubLength_ = openSubStart_ = nullptr;
  if (!Reserve(4)) return;
  std::memcpy(writePos_, "QORN", 4);
  writePos_ += 4;
}

// ---- Text ----

void ClientWriter::AddString(u32 id, const u8* data, i32 length) {
  if (writeFault_) return;
  CheckDuplicate(id);
  // The common text, a short one under a narrow number with room at hand, in a few stores and a copy
  // (the bytes the general road below writes for it).
  if (data && static_cast<u32>(length) <= 127 && id <= 255 && compactText_ && HasRoom(3 + length)) {
    u8* p = writePos_;
    p[0] = 't';
    p[1] = static_cast<u8>(id);
    p[2] = static_cast<u8>(length);
    internal::CopyBytes(p + 3, data, length);
    EndFieldAt(p + 3 + length);
    return;
  }
  bool shortForm = length <= 127 && compactText_;
  i32 n = (!data || length < 0) ? 0 : length;
  bool wide = id > 255;
  if (!Reserve(static_cast<i64>(n) + (wide ? 5 : 2) + (shortForm ? 1 : 4))) return;
  u8* p = HeaderAt(writePos_, shortForm ? 't' : 's', id, wide);
  if (shortForm) {
    *p++ = static_cast<u8>(n);
  } else {
    foundation::StoreU32(p, static_cast<u32>(n));
    p += 4;
  }
  if (data && n <= 16) {
    CopyShortBytes(p, data, n);
  } else if (n > 0) {
    if (data) {
      std::memcpy(p, data, static_cast<size_t>(n));
    } else {
      std::memset(p, 0, static_cast<size_t>(n));
    }
  }
  EndFieldAt(p + n);
}

void ClientWriter::AddCString(u32 id, const char* text) {
  AddString(id, reinterpret_cast<const u8*>(text ? text : ""), text ? static_cast<i32>(std::strlen(text)) : 0);
}

void ClientWriter::AddText(u32 id, const char* text) { AddCString(id, text); }

void ClientWriter::AddRString(u32 id, const RString& text) {
  const char* s = text.GetData();
  AddString(id, reinterpret_cast<const u8*>(s ? s : ""), s ? text.GetLength() : 0);
}

void ClientWriter::AddWideString(u32 id, const char16_t* text) {
  if (!text || !*text) {
    AddString(id, reinterpret_cast<const u8*>(""), 0);
    return;
  }
  size_t units = 0;
  while (text[units]) ++units;
  // Three bytes per unit hold any UTF-16 text in UTF-8 (a surrogate pair takes 4 bytes for 2 units).
  // Not thrown: a text too large to convert is a write fault like any other buffer that cannot be had.
  std::unique_ptr<u8[]> buf(new (std::nothrow) u8[units * 3 + 1]);
  if (!buf) {
    writeFault_ |= kFaultBuffer;
    return;
  }
  u8* out = buf.get();
  for (size_t i = 0; i < units; ++i) {
    u32 c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00u);
      ++i;
    }
    QornLibClient::WriteUtf8Char(&out, static_cast<i32>(c));
  }
  AddString(id, buf.get(), static_cast<i32>(out - buf.get()));
}

void ClientWriter::AddFileContents(u32 id, FILE* file) {
  if (!file || writeFault_) return;
  off_t here = ftello(file);
  if (here < 0 || fseeko(file, 0, SEEK_END) != 0) return;
  off_t last = ftello(file);
  if (last < 0 || fseeko(file, here, SEEK_SET) != 0) return;
  i64 size = static_cast<i64>(last) - here;
  if (size < 0 || size > 0x40000000) return;
  i32 n = static_cast<i32>(size);
  bool shortForm = n <= 127 && compactText_;
  bool wide = id > 255;
  i32 header = (wide ? 5 : 2) + (shortForm ? 1 : 4);
  if (!Reserve(header + n, 0)) return;
  u8* start = writePos_;
  writePos_ += header;
  size_t got = n > 0 ? std::fread(writePos_, 1, static_cast<size_t>(n), file) : 0;
  // A file that shrank under us gives the bytes really read, never uninitialised ones.
  writePos_ = start;
  PutHeader(shortForm ? 't' : 's', id, wide);
  if (shortForm) {
    *writePos_++ = static_cast<u8>(got);
  } else {
    PutU32(static_cast<u32>(got));
  }
  writePos_ += got;
  UpdateLengths();
}

void ClientWriter::PutTextField(u8** cursor, u8 id, const char* text) {
  u32 n = text ? static_cast<u32>(std::strlen(text)) : 0;
  u8* p = *cursor;
  *p++ = 's';
  *p++ = id;
  foundation::StoreU32(p, n);
  p += 4;
  if (n) std::memcpy(p, text, n);
  *cursor = p + n;
}


namespace {

bool MatchNoCase(const u8* p, const u8* end, const char* word) {
  for (; *word; ++word, ++p) {
    if (p >= end) return false;
    u8 c = *p;
    if (c >= 'A' && c <= 'Z') c = static_cast<u8>(c + 32);
    if (c != static_cast<u8>(*word)) return false;
  }
  return true;
}


}  // namespace

void ClientWriter::AddXmlTextImpl(u32 id, const u8* text, i32 length, bool attribute) {
  if (writeFault_) return;
  CheckDuplicate(id);
  i32 n = (!text || length < 0) ? 0 : length;
  bool wide = id > 255;
  // Unescaping never makes a text longer, so its own length bounds the field.
  if (!Reserve(static_cast<i64>(n) + (wide ? 5 : 2) + 4)) return;
  PutHeader('s', id, wide);
  u8* lengthWord = writePos_;
  writePos_ += 4;
  u8* out = writePos_;
  const u8* p = text;
  const u8* end = text + n;
  while (p < end) {
    if (*p != '&') {
      *out++ = *p++;
      continue;
    }
    const u8* q = p + 1;
    if (MatchNoCase(q, end, "lt;")) {
      *out++ = '<';
      p = q + 3;
    } else if (MatchNoCase(q, end, "gt;")) {
      *out++ = '>';
      p = q + 3;
    } else if (MatchNoCase(q, end, "amp;")) {
      *out++ = '&';
      p = q + 4;
    } else if (attribute && MatchNoCase(q, end, "quot;")) {
      *out++ = '"';
      p = q + 5;
    } else if (q < end && *q == '#') {
      // Character references. A code point needs as many reference characters as its UTF-8 form has
      // bytes ("&#128" for 2, "&#2048" for 3, "&#65536" for 4, fewer in hex), so the text cannot grow;
      // values past the last code point are held at 0x110000 and written as U+FFFD.
      if (q + 1 < end && (q[1] == 'x' || q[1] == 'X')) {
        q += 2;
        u32 cp = 0;
        for (i32 h; q < end && (h = HexDigitValue(*q)) >= 0; ++q) {
          cp = cp > 0x10FFFF ? 0x110000 : (cp << 4) | static_cast<u32>(h);
        }
        if (q < end && *q == ';') ++q;
        QornLibClient::WriteUtf8Char(&out, static_cast<i32>(cp));
        p = q;
      } else if (q + 1 < end && q[1] >= '0' && q[1] <= '9') {
        q += 1;
        u32 cp = 0;
        for (; q < end && *q >= '0' && *q <= '9'; ++q) {
          cp = cp > 0x10FFFF ? 0x110000 : cp * 10 + static_cast<u32>(*q - '0');
        }
        if (q < end && *q == ';') ++q;
        QornLibClient::WriteUtf8Char(&out, static_cast<i32>(cp));
        p = q;
      } else {
        p = q + 1;  // "&#" without a number: both dropped, what follows copied as it is
      }
    } else {
      p = q;  // a lone '&' is dropped; the byte after it is copied as it is
    }
  }
  foundation::StoreU32(lengthWord, static_cast<u32>(out - writePos_));
  writePos_ = out;
  UpdateLengths();
}

void ClientWriter::AddXmlText(u32 id, const u8* text, i32 length) { AddXmlTextImpl(id, text, length, false); }

void ClientWriter::AddXmlAttributeText(u32 id, const u8* text, i32 length) {
  AddXmlTextImpl(id, text, length, true);
}

// ---- Fixed-size values ----

void ClientWriter::AddNull(u32 id) { FixedField('A', id, id > 255, nullptr, 0, true); }
void ClientWriter::AddByte(u32 id, u8 value) { FixedField('B', id, id > 255, &value, 1, false); }
void ClientWriter::AddLong(u32 id, u32 value) {
  // The common call, a narrow number with room at hand and no duplicate check, in a few stores.
  if (id <= 255 && !writeFault_ && !((duplicateCheck_ & 1u) && !(duplicateSeen_ & 1u)) && HasRoom(6)) {
    u8* p = writePos_;
    p[0] = 'E';
    p[1] = static_cast<u8>(id);
    foundation::StoreU32(p + 2, value);
    EndFieldAt(p + 6);
    return;
  }
  FixedField('E', id, id > 255, &value, 4, true);
}

void ClientWriter::AddLongPair(u32 id, u32 low, u32 high) {
  u32 v[2] = {low, high};
  FixedField('I', id, id > 255, v, 8, false);
}

void ClientWriter::AddInt64(u32 id, u32 low, u32 high) {
  u32 v[2] = {low, high};
  FixedField('e', id, id > 255, v, 8, true);
}

void ClientWriter::AddDouble(u32 id, f64 value) {
  if (id <= 255 && !writeFault_ && HasRoom(10)) {
    u8* p = writePos_;
    p[0] = 'i';
    p[1] = static_cast<u8>(id);
    std::memcpy(p + 2, &value, 8);
    EndFieldAt(p + 10);
    return;
  }
  FixedField('i', id, id > 255, &value, 8, false);
}

void ClientWriter::AddFourLongs(i32 id, const void* data) {
  FixedField('Q', static_cast<u32>(id), id >= 256, data, 16, true);
}

void ClientWriter::AddTwentyFourBytes(i32 id, const void* data) {
  FixedField('Y', static_cast<u32>(id), id >= 256, data, 24, true);
}

void ClientWriter::AddEightLongs(u8 id, const void* data) { FixedField('8', id, false, data, 32, false); }
void ClientWriter::AddField3EightLongs(const void* data) { FixedField('8', 3, false, data, 32, false); }
void ClientWriter::AddField15TwelveBytes(const void* data) { FixedField('M', 15, false, data, 12, true); }

// ---- Embedded record bytes ----

void ClientWriter::EmbedRecordBytes(const u8* record, i32 length) {
  if (length <= 0 || !record) return;
  if (!Reserve(static_cast<i64>(length) + 1)) return;
  *writePos_++ = '+';
  PutBytes(record, length);
  UpdateLengths();
}

}  // namespace lw::records

namespace lw::records {

void QornLibClient::WriteUtf8Char(u8** cursor, i32 codePoint) {
  u32 c = static_cast<u32>(codePoint);
  if (c == 0) return;
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = 0xFFFD;
  u8* p = *cursor;
  if (c < 0x80) {
    *p++ = static_cast<u8>(c);
  } else if (c < 0x800) {
    *p++ = static_cast<u8>(0xC0 | (c >> 6));
    *p++ = static_cast<u8>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *p++ = static_cast<u8>(0xE0 | (c >> 12));
    *p++ = static_cast<u8>(0x80 | ((c >> 6) & 0x3F));
    *p++ = static_cast<u8>(0x80 | (c & 0x3F));
  } else {
    *p++ = static_cast<u8>(0xF0 | (c >> 18));
    *p++ = static_cast<u8>(0x80 | ((c >> 12) & 0x3F));
    *p++ = static_cast<u8>(0x80 | ((c >> 6) & 0x3F));
    *p++ = static_cast<u8>(0x80 | (c & 0x3F));
  }
  *cursor = p;
}

}  // namespace lw::records
