// Small ELF images made in memory for the symbol reader's tests and fuzz seeds: a header, loadable
// segments, and a ".symtab" and a ".dynsym" table with their string tables. Test code only.
#pragma once

#include <elf.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/types.h"

namespace lw::exchange::testing_elf {

// The defaults describe a defined function, so a test gives type or section only for a symbol the
// reader should judge by them.
struct Symbol {
  std::string name;
  u64 value;
  u64 size;
  u8 type = STT_FUNC;
  u16 section = 1;  // anything but SHN_UNDEF
};

// Only the program header is written: no bytes are placed at `offset`, which may lie past the end
// of the image.
struct Segment {
  u64 offset;
  u64 vaddr;
};

struct Layout {
  u64 symtabOffset = 0;  // where the pieces landed, for tests that damage them
  u64 strtabOffset = 0;
  u64 sectionsOffset = 0;
};

inline void Put(std::vector<u8>* out, const void* data, size_t n) {
  const u8* p = static_cast<const u8*>(data);
  out->insert(out->end(), p, p + n);
}

// Symbol 0 of each table is the null symbol, as in real files.
inline void PutTable(const std::vector<Symbol>& symbols, std::vector<u8>* strings, std::vector<u8>* table) {
  // Offset 0 must be the empty name, since the reader takes st_name 0 as no name. "alpha" and
  // "beta" then get offsets 1 and 7.
  strings->assign(1, 0);
  table->assign(sizeof(Elf64_Sym), 0);
  for (const Symbol& s : symbols) {
    Elf64_Sym sym{};
    sym.st_name = static_cast<u32>(strings->size());
    sym.st_info = ELF64_ST_INFO(STB_GLOBAL, s.type);
    sym.st_shndx = s.section;
    sym.st_value = s.value;
    sym.st_size = s.size;
    strings->insert(strings->end(), s.name.begin(), s.name.end());
    strings->push_back(0);
    Put(table, &sym, sizeof sym);
  }
}

inline std::vector<u8> BuildImage(const std::vector<Symbol>& symtab, const std::vector<Symbol>& dynsym,
                                  const std::vector<Segment>& segments = {}, Layout* layout = nullptr) {
  std::vector<u8> strtab, symbols, dynstr, dynamic;
  PutTable(symtab, &strtab, &symbols);
  PutTable(dynsym, &dynstr, &dynamic);
  // Room for the header is reserved as zeros; it is filled in last, when the offsets of the other
  // pieces are known.
  std::vector<u8> image(sizeof(Elf64_Ehdr), 0);
  const u64 phoff = image.size();
  for (const Segment& s : segments) {
    Elf64_Phdr ph{};
    ph.p_type = PT_LOAD;
    ph.p_offset = s.offset;
    ph.p_vaddr = s.vaddr;
    ph.p_align = 0x1000;
    Put(&image, &ph, sizeof ph);
  }
  // Pieces follow each other without padding, so tables may be unaligned: without segments, a
  // 12-byte string table at 64 puts the symbols at 76.
  const u64 strtabOff = image.size();
  Put(&image, strtab.data(), strtab.size());
  const u64 symtabOff = image.size();
  Put(&image, symbols.data(), symbols.size());
  const u64 dynstrOff = image.size();
  Put(&image, dynstr.data(), dynstr.size());
  const u64 dynsymOff = image.size();
  Put(&image, dynamic.data(), dynamic.size());
  const u64 shoff = image.size();
  Elf64_Shdr sections[5]{};
  // Each symbol table names its string table by section index (2 and 4), so the order here
  // matters. Section names stay 0, as the reader picks tables by type.
  sections[1] = {0, SHT_SYMTAB, 0, 0, symtabOff, symbols.size(), 2, 0, 8, sizeof(Elf64_Sym)};
  sections[2] = {0, SHT_STRTAB, 0, 0, strtabOff, strtab.size(), 0, 0, 1, 0};
  sections[3] = {0, SHT_DYNSYM, 0, 0, dynsymOff, dynamic.size(), 4, 0, 8, sizeof(Elf64_Sym)};
  sections[4] = {0, SHT_STRTAB, 0, 0, dynstrOff, dynstr.size(), 0, 0, 1, 0};
  Put(&image, sections, sizeof sections);

  Elf64_Ehdr eh{};
  std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
  eh.e_ident[EI_CLASS] = ELFCLASS64;
  eh.e_ident[EI_DATA] = ELFDATA2LSB;
  eh.e_ident[EI_VERSION] = EV_CURRENT;
  eh.e_type = ET_DYN;
  eh.e_machine = EM_X86_64;
  eh.e_version = EV_CURRENT;
  eh.e_phoff = segments.empty() ? 0 : phoff;
  eh.e_shoff = shoff;
  eh.e_ehsize = sizeof(Elf64_Ehdr);
  eh.e_phentsize = sizeof(Elf64_Phdr);
  eh.e_phnum = static_cast<u16>(segments.size());
  eh.e_shentsize = sizeof(Elf64_Shdr);
  // Must match the length of `sections`; 0 would make the reader take the count from section 0.
  eh.e_shnum = 5;
  std::memcpy(image.data(), &eh, sizeof eh);
  if (layout != nullptr) *layout = {symtabOff, strtabOff, shoff};
  return image;
}

}  // namespace lw::exchange::testing_elf
