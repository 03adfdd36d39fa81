/*
 * Works out where a record's fields begin and end, and reads single fields from that range as text
 * or number. The ranges point into the caller's buffers and hold only while those stay unchanged.
 * Input too short for the 8-byte header gives an empty range, so the readers return their empty
 * text or 0.
 */
#include "records/record_dictionary.h"

#include <cctype>

namespace recdict {

recwalk::Range ClientFields(QornLibClient* client) {
  if (!client) return {};
  u8* rx = client->GetRxBuffer();
  u8* rxEnd = client->GetRxEnd();
  if (rx && rxEnd && rxEnd - rx > 8) return {rx + 8, rxEnd};
  u8* tx = client->GetTxBuffer();
  u8* w = client->GetTxWritePos();
  if (tx && w && w - tx >= 8) return {tx + 8, w};
  return {};
}

recwalk::Range RecordFields(const u8* record, i32 length) {
  if (!record || length < 8) return {};
  u32 word = recfmt::LoadU32(record + 4);
  // Compared unsigned, so a word like 0xFFFFFFF0 falls back to length. With word 40 and length
  // 100, the fields are bytes 8 to 39.
  i64 n = word < static_cast<u32>(length) ? word : length;
  if (n < 8) return {};
  return {record + 8, record + n};
}

RString FieldText(const u8* record, i32 length, u32 id) {
  RString out;
  ForEachField(RecordFields(record, length), id, [&](const u8* data, i32 len, u8 type) {
    out = QornLibClient::FieldToRString(data, len, type);
    // Stops at the first match, whatever it converts to.
    return true;
  });
  return out;
}

i32 FieldLong(const u8* record, i32 length, u32 id) {
  i32 out = 0;
  ForEachField(RecordFields(record, length), id, [&](const u8* data, i32 len, u8 type) {
    out = QornLibClient::FieldToLong(data, len, type);
    return true;
  });
  return out;
}

bool SameNoCase(const char* a, i32 an, const char* b, i32 bn) {
  if (an != bn) return false;
  for (i32 i = 0; i < an; ++i) {
    // The casts keep bytes from 0x80 up from reaching tolower as negative values, which is
    // undefined.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace recdict
