#include "records/codec/qorn_lib_alloc.h"

#include <cstdlib>

namespace lw::records {

void* QornLibAlloc(u32 size) { return std::malloc(size ? size : 1); }

void QornLibFree(void* block) { std::free(block); }

}  // namespace lw::records
