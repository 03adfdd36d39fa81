// Structural checks of a client's transmit record and flattening of nested "ARAY" records.
#pragma once

#include "platform/types.h"

namespace lw::records {

class QornLibClient;

// 1 when the transmit record is empty or well formed (length word, every field and every embedded
// record inside its bounds, nesting within QornLibClient::kMaxDepth); 0 otherwise. Any record it
// accepts can be walked by every reader without leaving its bytes.
u32 IsValidRecord(const QornLibClient& client);

// A field a checking walk picks out as it goes: the first field of the record's own with number `id`, as
// a plain walk (FindField) reads it. `found` is false when the record has none.
struct FieldPick {
  u32 id = 0;
  bool found = false;
  const u8* data = nullptr;
  i32 length = 0;
};
// IsValidRecord's check of the n bytes at rec (a record of its own length word, n >= 8), walking them
// once: meanwhile the `count` picks are filled in. True when sound. *picked is false when the record
// holds a '*' group before every pick was found (a group reads differently to the check and to a plain
// walk): the picks are then to be found by a plain walk. Picks mean nothing for a record not sound.
bool IsValidRecordPicking(const u8* rec, i64 n, FieldPick* picks, i32 count, bool* picked);
// Lifts the fields of "ARAY" records embedded in an "ARAY" transmit record one level up; 1, or 0
// (unchanged).
u32 FlattenArrayRecord(QornLibClient& client);

}  // namespace lw::records
