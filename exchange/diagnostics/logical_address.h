// The logical address of a code address: the module (executable or shared object) that holds it, the
// 1-based number of the module's loadable segment (PT_LOAD program header, in table order) that holds
// it, and the offset from that segment's start. Crash texts print it as "section:offset module".
// Allocation-free and safe from a signal handler: the module is found with _dl_find_object and its
// headers are read through ReadOwnMemory.
#pragma once

#include "platform/types.h"

namespace lw::exchange {

constexpr size_t kModulePathSize = 260;

// 1 with the module path (NUL-terminated, cut to kModulePathSize - 1), the segment number and the offset;
// 0 when the address lies in no loaded module or in none of its loadable segments. A segment's end
// address is taken as inside it.
i32 GetLogicalAddress(uintptr_t address, char* modulePath, size_t pathSize, u32* section, uintptr_t* offset);

namespace internal {

// The loadable segment of a module image that holds address. `image` holds the module's first bytes as
// mapped (ELF header and program headers), `imageSize` of them; `bias` is the load bias (link_map
// l_addr). 1 with the segment's 1-based number and the offset, 0 when the header is not a 64-bit ELF
// header of this machine, a header lies outside the image or no segment holds the address.
i32 FindLoadSegment(const u8* image, size_t imageSize, uintptr_t bias, uintptr_t address, u32* section,
                    uintptr_t* offset);

}  // namespace internal
}  // namespace lw::exchange
