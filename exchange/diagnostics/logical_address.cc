#include "exchange/diagnostics/logical_address.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <cstring>

#include "exchange/diagnostics/memory_probe.h"

namespace lw::exchange {

namespace {

// Headers beyond this many bytes from the module's start are not looked at (a header table that long is
// not one a linker writes).
constexpr size_t kImageBytes = 4096;

void CopyPath(const char* from, char* out, size_t size) {
  size_t n = std::strlen(from);
  if (n >= size) n = size - 1;
  std::memcpy(out, from, n);
  out[n] = 0;
}

// Whether `address` lies in the load segment `ph` placed at `bias`; its offset from the segment's start
// when it does. A segment the address space cannot hold holds nothing.
bool SegmentHolds(const Elf64_Phdr& ph, uintptr_t bias, uintptr_t address, uintptr_t* offset) {
  uintptr_t start = 0;
  uintptr_t end = 0;
  if (__builtin_add_overflow(bias, ph.p_vaddr, &start) || __builtin_add_overflow(start, ph.p_memsz, &end)) {
    return false;
  }
  if (address < start || address > end) return false;
  *offset = address - start;
  return true;
}

}  // namespace

namespace internal {

i32 FindLoadSegment(const u8* image, size_t imageSize, uintptr_t bias, uintptr_t address, u32* section,
                    uintptr_t* offset) {
  Elf64_Ehdr eh;
  if (imageSize < sizeof eh) return 0;
  std::memcpy(&eh, image, sizeof eh);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) return 0;
  if (eh.e_phentsize != sizeof(Elf64_Phdr) || eh.e_phnum == 0) return 0;
  if (eh.e_phoff > imageSize || (imageSize - eh.e_phoff) / sizeof(Elf64_Phdr) < eh.e_phnum) return 0;
  u32 loadIndex = 0;
  for (u32 i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph;
    std::memcpy(&ph, image + eh.e_phoff + i * sizeof(Elf64_Phdr), sizeof ph);
    if (ph.p_type != PT_LOAD) continue;
    ++loadIndex;
    if (SegmentHolds(ph, bias, address, offset)) {
      *section = loadIndex;
      return 1;
    }
  }
  return 0;
}

}  // namespace internal

i32 GetLogicalAddress(uintptr_t address, char* modulePath, size_t pathSize, u32* section, uintptr_t* offset) {
  if (modulePath == nullptr || pathSize == 0 || section == nullptr || offset == nullptr) return 0;
  modulePath[0] = 0;
  dl_find_object found{};
  if (_dl_find_object(reinterpret_cast<void*>(address), &found) != 0) return 0;
  const link_map* map = found.dlfo_link_map;
  if (map == nullptr) return 0;
  // The module's first page holds its ELF header and, as linkers lay it out, the program headers.
  u8 image[kImageBytes];
  const auto start = reinterpret_cast<uintptr_t>(found.dlfo_map_start);
  size_t have = kImageBytes;
  const auto mapEnd = reinterpret_cast<uintptr_t>(found.dlfo_map_end);
  if (mapEnd > start && mapEnd - start < have) have = mapEnd - start;
  if (!ReadOwnMemory(start, image, have)) {
    have = sizeof(Elf64_Ehdr);
    if (!ReadOwnMemory(start, image, have)) return 0;
  }
  if (!internal::FindLoadSegment(image, have, map->l_addr, address, section, offset)) return 0;
  if (map->l_name != nullptr && map->l_name[0] != 0) {
    CopyPath(map->l_name, modulePath, pathSize);
  } else {
    // The main program has no name in its link map; the kernel knows its path.
    ssize_t n = ::readlink("/proc/self/exe", modulePath, pathSize - 1);
    modulePath[n > 0 ? n : 0] = 0;
  }
  return 1;
}

}  // namespace lw::exchange
