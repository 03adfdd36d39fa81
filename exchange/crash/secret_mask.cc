/*
 * Overwrites secret values inside a buffer of records without changing any length. MaskRecords
 * walks records lying back to back, looks at each field, and either fills it with '*', descends
 * into an embedded record, or hands a connection text to MaskConnectionSecrets. The field iterator
 * gives read-only pointers, so each is turned into an offset from the buffer's start to reach the
 * writable bytes.
 */
#include "exchange/crash/secret_mask.h"

#include <cstring>

#include "records/codec/field_iterator.h"

namespace lw::exchange {

namespace {

// Bounds the recursion, since each level of embedding uses more stack; the outermost record is
// depth 0.
constexpr i32 kMaxDepth = 16;

bool IsTextType(u8 type) { return type == 's' || type == 't'; }

void Fill(const u8* data, i32 length, u8* base, const u8* constBase) {
  // data points into the same bytes as base; the cast back to writable goes through the offset.
  u8* at = base + (data - constBase);
  std::memset(at, '*', static_cast<size_t>(length));
}

// Only the text is lowered, so word must be given in lower case.
bool StartsWithIgnoringCase(const u8* p, const u8* end, const char* word) {
  for (; *word != 0; ++word, ++p) {
    if (p >= end) return false;
    u8 c = *p;
    if (c >= 'A' && c <= 'Z') c = static_cast<u8>(c - 'A' + 'a');
    if (c != static_cast<u8>(*word)) return false;
  }
  return true;
}

void MaskRecords(u8* bytes, i32 length, i32 depth) {
  if (depth > kMaxDepth) return;
  const u8* constBase = bytes;
  i32 at = 0;
  while (length - at >= 8) {
    u32 recordLength = 0;
    std::memcpy(&recordLength, bytes + at + 4, 4);
    // The length counts the 8-byte header, so a smaller value is invalid, and zero would keep the
    // loop at the same place. Records before a bad one stay masked.
    if (recordLength < 8 || recordLength > static_cast<u32>(length - at)) return;
    const bool lgin = std::memcmp(bytes + at, "LGIN", 4) == 0;
    const bool envr = std::memcmp(bytes + at, "ENVR", 4) == 0;
    const u8* end = constBase + at + recordLength;
    records::FieldIterator it = records::FieldIterator::OfRecord(constBase + at, length - at);
    records::FieldView f;
    while (it.Next(&f)) {
      const u8* data = f.data;
      const i32 n = f.length;
      const u32 id = f.id;
      const u8 type = f.type;
      // A field that reaches past its own record is skipped, even if the buffer goes on.
      if (data == nullptr || n <= 0 || data < constBase || data + n > end) continue;
      if (id == records::kFieldIdEmbedded) {
        MaskRecords(bytes + (data - constBase), n, depth + 1);
      } else if ((lgin && (id == 3 || id == 22)) || (IsTextType(type) && id == 601)) {
        Fill(data, n, bytes, constBase);
      } else if (envr && id == 130 && IsTextType(type)) {
        MaskConnectionSecrets(bytes + (data - constBase), n);
      }
    }
    at += static_cast<i32>(recordLength);
  }
}

}  // namespace

void MaskConnectionSecrets(u8* text, i32 length) {
  if (text == nullptr || length <= 0) return;
  u8* end = text + length;
  for (u8* p = text; p < end; ++p) {
    // A key starts the text or follows a separator.
    if (p != text && p[-1] != ';' && p[-1] != ' ') continue;
    size_t key = 0;
    if (StartsWithIgnoringCase(p, end, "pwd=")) key = 4;
    else if (StartsWithIgnoringCase(p, end, "password=")) key = 9;
    if (key == 0) continue;
    // The value runs to ';' or the end of the text. The loop then steps past the ';', so a key
    // right behind it is found.
    p += key;
    while (p < end && *p != ';') *p++ = '*';
    if (p == end) return;
  }
}

void MaskRecordSecrets(u8* record, i32 length) {
  if (record == nullptr || length < 8) return;
  MaskRecords(record, length, 0);
}

}  // namespace lw::exchange
