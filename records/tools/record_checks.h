// Structural checks of a client's transmit record and flattening of nested "ARAY" records.
#pragma once

#include "platform/types.h"

namespace lw::records {

class QornLibClient;

// 1 when the transmit record is empty or well formed (length word, every field and every embedded
// record inside its bounds, nesting within QornLibClient::kMaxDepth); 0 otherwise. Any record it
// accepts can be walked by every reader without leaving its bytes.
u32 IsValidRecord(const QornLibClient& client);
// Lifts the fields of "ARAY" records embedded in an "ARAY" transmit record one level up; 1, or 0
// (unchanged).
u32 FlattenArrayRecord(QornLibClient& client);

}  // namespace lw::records
