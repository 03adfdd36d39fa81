// The function symbols of one ELF module file, read from its bytes and sorted by address.
//
// Everything here runs in a crash handler: the sorted table lives in pages mapped from the kernel (no
// heap), nothing takes a lock, and every offset, size and count read from the file is checked against the
// bytes given before it is used, so a damaged or hostile file yields fewer symbols, never a read outside.
#pragma once

#include <cstddef>

#include "platform/types.h"

namespace lw::exchange::internal {

// One symbol found for an address. `name` points into the image and is NUL-terminated inside it.
struct SymbolHit {
  u64 value = 0;  // link-time address of the symbol
  u64 size = 0;
  const char* name = nullptr;
};

class SymbolIndex {
 public:
  struct Entry {
    u64 value;
    u64 size;
    u64 nameOffset;  // into the image
  };

  constexpr SymbolIndex() = default;
  SymbolIndex(const SymbolIndex&) = delete;
  SymbolIndex& operator=(const SymbolIndex&) = delete;

  // Indexes the function symbols of the 64-bit ELF image [image, image + size): those of ".symtab" when
  // it has any, else those of ".dynsym". The image must stay mapped while the index is used. False (and
  // an empty index) when the bytes are no usable 64-bit ELF file or hold no function symbol.
  bool Build(const u8* image, size_t size);
  // Gives the table's pages back; the index is empty afterwards. There is no destructor on purpose:
  // process-wide indexes must stay usable by crash handlers while the process exits.
  void Release();

  // The symbol that covers `address` (a link-time address), else the nearest one below it. False when
  // no symbol starts at or below it.
  bool Find(u64 address, SymbolHit* out) const;

  u32 count() const { return count_; }

 private:
  const u8* image_ = nullptr;
  size_t size_ = 0;
  Entry* entries_ = nullptr;
  u32 count_ = 0;
  size_t mappedBytes_ = 0;
};

// The load bias of the module whose file [image, image + size) is mapped executable at `mapStart` from
// file offset `mapOffset` (as /proc/self/maps gives them): run-time address = link-time address + bias.
// False when no loadable segment of the file starts at that offset.
bool LoadBiasForMapping(const u8* image, size_t size, uintptr_t mapStart, u64 mapOffset, uintptr_t* bias);

}  // namespace lw::exchange::internal
