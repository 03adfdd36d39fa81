// Merging a change record into an image record.
#pragma once

#include "platform/types.h"

namespace lw::records {

class QornLibClient;

// Applies change (another client's transmit record) to image's transmit record. flags bit 1 (value 2)
// leaves the change's '+' records out; any bit lets fields below 100 take part.
void MergeChangeRecord(QornLibClient& image, QornLibClient* change, u32 flags);

}  // namespace lw::records
