/*
 * Passes both calls straight to foundation's block allocator, so allocation and release stay
 * paired there.
 */
#include "records/codec/qorn_lib_alloc.h"

#include "foundation/system/allocation.h"

#include <cstdlib>

namespace lw::records {

using namespace ::lw::foundation;

void* QornLibAlloc(u32 size) { return AllocateBlock(size); }

void QornLibFree(void* block) { FreeBlock(block); }

}  // namespace lw::records
