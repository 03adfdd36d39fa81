// Blocks handed between the launcher and the library (buffers the launcher fills for the library and
// the library's replies). Both sides release them with QornLibFree only.
#pragma once

#include "platform/types.h"
#include "records/codec/foundation_names.h"

namespace lw::records {

// A block of size bytes (uninitialised), or null.
void* QornLibAlloc(u32 size);
// Releases a block from QornLibAlloc; null is ignored.
void QornLibFree(void* block);

}  // namespace lw::records
