#include "exchange/stack/internal/elf_symbols.h"

#include <elf.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>

namespace lw::exchange::internal {

namespace {

// The page size of x86-64: mappings of a file start at offsets that are multiples of it.
constexpr u64 kPageSize = 4096;

// [offset, offset + length) lies inside an image of `size` bytes (no overflow on the way).
bool Inside(u64 offset, u64 length, size_t size) { return offset <= size && length <= size - offset; }

// Reads a structure at `offset` by copy, so that an unaligned offset in the file is harmless.
template <class T>
bool ReadAt(const u8* image, size_t size, u64 offset, T* out) {
  if (!Inside(offset, sizeof(T), size)) return false;
  std::memcpy(out, image + offset, sizeof(T));
  return true;
}

bool ReadElfHeader(const u8* image, size_t size, Elf64_Ehdr* header) {
  if (image == nullptr || !ReadAt(image, size, 0, header)) return false;
  return std::memcmp(header->e_ident, ELFMAG, SELFMAG) == 0 && header->e_ident[EI_CLASS] == ELFCLASS64 &&
         header->e_ident[EI_DATA] == ELFDATA2LSB;
}

// A symbol table with its string table, both checked to lie inside the image.
struct SymbolTable {
  u64 symbolOffset = 0;
  u64 symbolCount = 0;
  u64 stringOffset = 0;
  u64 stringSize = 0;
};

bool FindSymbolTable(const u8* image, size_t size, const Elf64_Ehdr& header, u32 type, SymbolTable* table) {
  if (header.e_shoff == 0 || header.e_shentsize != sizeof(Elf64_Shdr)) return false;
  u64 count = header.e_shnum;
  if (count == 0) {
    // Files with very many sections keep the real count in the size of section 0.
    Elf64_Shdr first;
    if (!ReadAt(image, size, header.e_shoff, &first)) return false;
    count = first.sh_size;
  }
  if (count > size / sizeof(Elf64_Shdr) || !Inside(header.e_shoff, count * sizeof(Elf64_Shdr), size)) return false;
  for (u64 i = 0; i < count; ++i) {
    Elf64_Shdr section;
    if (!ReadAt(image, size, header.e_shoff + i * sizeof(Elf64_Shdr), &section)) return false;
    if (section.sh_type != type) continue;
    if (section.sh_entsize != sizeof(Elf64_Sym) || !Inside(section.sh_offset, section.sh_size, size)) continue;
    if (section.sh_link >= count) continue;
    Elf64_Shdr strings;
    if (!ReadAt(image, size, header.e_shoff + u64{section.sh_link} * sizeof(Elf64_Shdr), &strings)) continue;
    if (strings.sh_type != SHT_STRTAB || !Inside(strings.sh_offset, strings.sh_size, size)) continue;
    table->symbolOffset = section.sh_offset;
    table->symbolCount = section.sh_size / sizeof(Elf64_Sym);
    table->stringOffset = strings.sh_offset;
    table->stringSize = strings.sh_size;
    return true;
  }
  return false;
}

// A defined function with a non-empty name that ends inside the string table: its name's image offset.
bool FunctionSymbol(const u8* image, const SymbolTable& table, const Elf64_Sym& symbol, u64* nameOffset) {
  const u32 type = ELF64_ST_TYPE(symbol.st_info);
  if (type != STT_FUNC && type != STT_GNU_IFUNC) return false;
  if (symbol.st_shndx == SHN_UNDEF || symbol.st_value == 0) return false;
  if (symbol.st_name == 0 || symbol.st_name >= table.stringSize) return false;
  const u8* name = image + table.stringOffset + symbol.st_name;
  if (name[0] == 0) return false;
  if (std::memchr(name, 0, table.stringSize - symbol.st_name) == nullptr) return false;
  *nameOffset = table.stringOffset + symbol.st_name;
  return true;
}

u64 CountFunctions(const u8* image, size_t size, const SymbolTable& table) {
  u64 n = 0;
  for (u64 i = 0; i < table.symbolCount; ++i) {
    Elf64_Sym symbol;
    u64 name = 0;
    if (ReadAt(image, size, table.symbolOffset + i * sizeof(Elf64_Sym), &symbol) &&
        FunctionSymbol(image, table, symbol, &name)) {
      ++n;
    }
  }
  return n;
}

}  // namespace

bool SymbolIndex::Build(const u8* image, size_t size) {
  Release();
  Elf64_Ehdr header;
  if (!ReadElfHeader(image, size, &header)) return false;
  // The full table first; stripped modules keep only the dynamic one, which names exported functions.
  SymbolTable table;
  u64 count = 0;
  if (FindSymbolTable(image, size, header, SHT_SYMTAB, &table)) count = CountFunctions(image, size, table);
  if (count == 0 && FindSymbolTable(image, size, header, SHT_DYNSYM, &table)) {
    count = CountFunctions(image, size, table);
  }
  if (count == 0 || count > UINT32_MAX) return false;
  const size_t bytes = (count * sizeof(Entry) + kPageSize - 1) & ~(kPageSize - 1);
  void* pages = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) return false;
  auto* entries = static_cast<Entry*>(pages);
  u64 n = 0;
  for (u64 i = 0; i < table.symbolCount && n < count; ++i) {
    Elf64_Sym symbol;
    u64 name = 0;
    if (ReadAt(image, size, table.symbolOffset + i * sizeof(Elf64_Sym), &symbol) &&
        FunctionSymbol(image, table, symbol, &name)) {
      entries[n++] = {symbol.st_value, symbol.st_size, name};
    }
  }
  // Sorted by name offset among equal addresses too, so that aliases resolve the same way every time.
  std::sort(entries, entries + n, [](const Entry& a, const Entry& b) {
    return a.value != b.value ? a.value < b.value : a.nameOffset < b.nameOffset;
  });
  image_ = image;
  size_ = size;
  entries_ = entries;
  count_ = static_cast<u32>(n);
  mappedBytes_ = bytes;
  return true;
}

void SymbolIndex::Release() {
  if (entries_ != nullptr) munmap(entries_, mappedBytes_);
  image_ = nullptr;
  size_ = 0;
  entries_ = nullptr;
  count_ = 0;
  mappedBytes_ = 0;
}

bool SymbolIndex::Find(u64 address, SymbolHit* out) const {
  if (count_ == 0) return false;
  const Entry* begin = entries_;
  const Entry* end = entries_ + count_;
  const Entry* above =
      std::upper_bound(begin, end, address, [](u64 a, const Entry& e) { return a < e.value; });
  if (above == entries_) return false;
  const Entry* nearest = above - 1;
  const Entry* chosen = nearest;
  // A symbol that covers the address wins over a nearer one that ends below it (a function nested in
  // another's range, or aliases of different sizes); a short look back is enough for real files.
  constexpr int kLookBack = 64;
  int steps = 0;
  for (const Entry* e = nearest; steps < kLookBack; --e, ++steps) {
    if (address - e->value < e->size) {
      // Of aliases that all cover it, the first in the sorted order.
      while (e != entries_ && (e - 1)->value == e->value && address - (e - 1)->value < (e - 1)->size) --e;
      chosen = e;
      break;
    }
    if (e == entries_) break;
  }
  out->value = chosen->value;
  out->size = chosen->size;
  out->name = reinterpret_cast<const char*>(image_ + chosen->nameOffset);
  return true;
}

bool LoadBiasForMapping(const u8* image, size_t size, uintptr_t mapStart, u64 mapOffset, uintptr_t* bias) {
  Elf64_Ehdr header;
  if (!ReadElfHeader(image, size, &header)) return false;
  if (header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phnum > size / sizeof(Elf64_Phdr)) return false;
  if (!Inside(header.e_phoff, u64{header.e_phnum} * sizeof(Elf64_Phdr), size)) return false;
  for (u32 i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment;
    if (!ReadAt(image, size, header.e_phoff + u64{i} * sizeof(Elf64_Phdr), &segment)) return false;
    if (segment.p_type != PT_LOAD) continue;
    if ((segment.p_offset & ~(kPageSize - 1)) != mapOffset) continue;
    *bias = mapStart - static_cast<uintptr_t>(segment.p_vaddr & ~(kPageSize - 1));
    return true;
  }
  return false;
}

}  // namespace lw::exchange::internal
