// What the JSON readers (record_json_*_reader.cc) share beyond the lexer: the error record, tags from
// keys, the end of a NUL-terminated text, the reservation of room for a long text, and numbers as fields.
#pragma once

#include <algorithm>

#include "foundation/encoding/little_endian.h"
#include "platform/types.h"
#include "records/client/qorn_lib_client.h"
#include "records/text/internal/json_lexer.h"

namespace lw::records::internal::json {

using ::lw::foundation::LoadU32;

inline void AddError(QornLibClient* errors) {
  if (!errors) return;
  if (errors->GetTxLength() == 0) errors->StartRecord("QERR");
  static const u8 kEmpty[8] = {'Q', 'E', 'R', 'R', 8, 0, 0, 0};
  errors->EmbedRecordBytes(kEmpty, 8);
}

inline u32 TagOf(const char* text, i32 n) {
  u8 b[4] = {};
  for (i32 i = 0; i < 4 && i < n; ++i) b[i] = static_cast<u8>(text[i]);
  return LoadU32(b);
}

inline const u8* EndOf(const u8* text, const u8* end) {
  return end ? end : text + std::strlen(reinterpret_cast<const char*>(text));
}

// One reservation per document: the record read from a JSON text is about as long as the text (keys
// resolved through a dictionary wrap each field in a group with its name: about one and a half times),
// so a long text grows the target's buffer once up front instead of step by step, each step copying the
// record so far into fresh pages. The reservation is room, not memory used: pages the record never
// reaches are never touched, so it errs on the generous side (factor), since falling short costs a copy
// of everything read so far. Short texts (most) keep the usual growth; the reservation is capped so that
// a huge text does not claim room its record may never need.
inline void ReserveForText(QornLibClient* target, const u8* text, const u8* end, i64 factor) {
  constexpr i64 kWorthReserving = 64 << 10;
  constexpr i64 kMaxReservation = 64 << 20;
  const i64 length = end - text;
  const i64 n = std::min<i64>(length * factor, kMaxReservation);
  if (length >= kWorthReserving && n > target->GetTxCapacity() - target->GetTxLength()) {
    target->ReserveTxAhead(static_cast<i32>(n));
  }
}

// The number in [p, next) as a 32-bit integer when it is one, else a double; false when it is no number.
inline bool AddNumber(QornLibClient* record, u32 number, const u8* p, const u8* next) {
  bool isLong = false;
  i32 n = 0;
  f64 d = 0;
  if (!ParseNumber(p, next, &isLong, &n, &d)) return false;
  if (isLong) {
    record->AddLong(number, static_cast<u32>(n));
  } else {
    record->AddDouble(number, d);
  }
  return true;
}

}  // namespace lw::records::internal::json
