// Fuzzes the symbol reader: any bytes as a module file, with an address to look up and a mapping to
// place it, must be read within the bytes given; a symbol found must have its name inside them.
// fuzz-reaches: lw::exchange::internal::(anonymous namespace)::CountFunctions
// fuzz-reaches: lw::exchange::internal::(anonymous namespace)::FunctionSymbol
#include <cstring>
#include <initializer_list>

#include "exchange/stack/internal/elf_symbols.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 24) return 0;
  u64 address = 0;
  u64 mapStart = 0;
  u64 mapOffset = 0;
  std::memcpy(&address, data, 8);
  std::memcpy(&mapStart, data + 8, 8);
  std::memcpy(&mapOffset, data + 16, 8);
  data += 24;
  size -= 24;
  // A copy of exactly the given length, so that any read past it is seen by the sanitizer.
  auto* image = new uint8_t[size ? size : 1];
  if (size) std::memcpy(image, data, size);
  lw::exchange::internal::SymbolIndex index;
  if (index.Build(image, size)) {
    for (u64 probe : {address, address >> 32, address & 0xFFFFF, ~u64{0}}) {
      lw::exchange::internal::SymbolHit hit;
      if (!index.Find(probe, &hit)) continue;
      const auto* name = reinterpret_cast<const uint8_t*>(hit.name);
      if (name < image || name >= image + size || hit.value > probe) __builtin_trap();
      if (std::memchr(name, 0, static_cast<size_t>(image + size - name)) == nullptr) __builtin_trap();
    }
  }
  index.Release();
  uintptr_t bias = 0;
  (void)lw::exchange::internal::LoadBiasForMapping(image, size, static_cast<uintptr_t>(mapStart), mapOffset, &bias);
  delete[] image;
  return 0;
}
