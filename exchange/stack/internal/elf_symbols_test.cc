// The symbol reader over images made in memory: which symbol an address gets, which table is read,
// symbols that do not count, damaged files (every truncation, offsets and names outside), the load bias
// of a mapping, and lines of the mapping table.
#include "exchange/stack/internal/elf_symbols.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "exchange/stack/internal/elf_test_image.h"
#include "exchange/stack/internal/proc_maps.h"

namespace exi = lw::exchange::internal;
using lw::exchange::testing_elf::BuildImage;
using lw::exchange::testing_elf::Layout;
using lw::exchange::testing_elf::Symbol;

namespace {

// A failed lookup becomes "(none)", so tables can hold hits and misses alike. The name is copied
// here, while the image it points into still exists.
std::string NameAt(const exi::SymbolIndex& index, u64 address) {
  exi::SymbolHit hit;
  if (!index.Find(address, &hit)) return "(none)";
  return hit.name;
}

TEST(ElfSymbolsTest, AddressesFindTheirSymbols) {
  // The string table follows the order of this list, so "zalias" gets a lower name offset than
  // "alias" and sorts first at 0x5000. Listing "alias" first would change the expected name.
  const std::vector<u8> image = BuildImage(
      {{"alpha", 0x1000, 0x100}, {"beta", 0x1100, 0x10}, {"gamma", 0x2000, 0}, {"outer", 0x4000, 0x1000},
       {"inner", 0x4100, 0x10}, {"zalias", 0x5000, 8}, {"alias", 0x5000, 8}},
      {});
  exi::SymbolIndex index;
  ASSERT_TRUE(index.Build(image.data(), image.size()));
  EXPECT_EQ(7u, index.count());
  struct Row {
    u64 address;
    const char* name;
  } rows[] = {
      {0xfff, "(none)"}, {0x1000, "alpha"}, {0x10ff, "alpha"}, {0x1100, "beta"},
      {0x1110, "beta"},    // past beta's end: the nearest below (the caller marks it beyond)
      {0x3000, "gamma"},   // a symbol without size
      {0x4200, "outer"},   // the covering symbol wins over a nearer one that ends below
      {0x4105, "inner"},
      {0x5004, "zalias"},  // aliases: the first in the string table, every time
  };
  // At 0x4200 the nearest start is inner's 0x4100, but the distance 0x100 is not below its size
  // 0x10; one step back, 0x200 is below outer's 0x1000, so outer wins. At 0x1110 neither beta
  // (0x10 of 0x10) nor alpha (0x110 of 0x100) covers the address, so the nearest start, beta,
  // stays.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.address);
    EXPECT_EQ(r.name, NameAt(index, r.address));
  }
  exi::SymbolHit hit;
  ASSERT_TRUE(index.Find(0x1105, &hit));
  EXPECT_EQ(0x1100u, hit.value);
  EXPECT_EQ(0x10u, hit.size);
  index.Release();
  EXPECT_EQ(0u, index.count());
  EXPECT_FALSE(index.Find(0x1000, &hit));
}

TEST(ElfSymbolsTest, OnlyDefinedFunctionsCount) {
  const std::vector<u8> image = BuildImage({{"data", 0x1000, 8, STT_OBJECT},
                                            {"undefined", 0x2000, 8, STT_FUNC, SHN_UNDEF},
                                            {"zero", 0, 8},
                                            {"", 0x3000, 8},
                                            {"ifunc", 0x4000, 8, STT_GNU_IFUNC},
                                            {"func", 0x5000, 8}},
                                           {});
  exi::SymbolIndex index;
  ASSERT_TRUE(index.Build(image.data(), image.size()));
  EXPECT_EQ(2u, index.count());
  // The rejected entries have the addresses 0x1000, 0x2000, 0 and 0x3000. Had one been indexed, it
  // would start below 0x3fff and be returned, so a miss here shows that none was.
  EXPECT_EQ("(none)", NameAt(index, 0x3fff));
  EXPECT_EQ("ifunc", NameAt(index, 0x4000));
  index.Release();
}

TEST(ElfSymbolsTest, FullTableFirstThenTheDynamicOne) {
  exi::SymbolIndex index;
  const std::vector<u8> both = BuildImage({{"full", 0x1000, 8}}, {{"dynamic", 0x1000, 8}});
  ASSERT_TRUE(index.Build(both.data(), both.size()));
  EXPECT_EQ("full", NameAt(index, 0x1000));
  const std::vector<u8> stripped = BuildImage({{"object", 0x1000, 8, STT_OBJECT}}, {{"dynamic", 0x1000, 8}});
  // Build releases the former table first, so the index is reused without a Release between. The
  // ".symtab" here holds an object only, which gives a function count of 0 and sends Build on to
  // ".dynsym".
  ASSERT_TRUE(index.Build(stripped.data(), stripped.size()));
  EXPECT_EQ("dynamic", NameAt(index, 0x1000));
  const std::vector<u8> none = BuildImage({}, {});
  EXPECT_FALSE(index.Build(none.data(), none.size()));
  index.Release();
}

TEST(ElfSymbolsTest, DamagedFilesAreReadWithinTheirBytes) {
  Layout layout;
  const std::vector<u8> good = BuildImage({{"alpha", 0x1000, 8}, {"beta", 0x2000, 8}}, {}, {}, &layout);
  exi::SymbolIndex index;
  // Every truncated prefix (each a copy of exactly that length, so a read past it is seen by the
  // sanitizers): refused, or fewer symbols, never more.
  for (size_t n = 0; n < good.size(); ++n) {
    // The section headers are the last piece of the image, so each cut shortens them and Build
    // refuses it.
    std::vector<u8> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
    if (index.Build(cut.data(), cut.size())) {
      EXPECT_LE(index.count(), 2u) << n;
    }
    index.Release();
  }
  // Each row overwrites `bytes` at `offset` in a fresh copy of the good image. The name offset
  // 0xFFFF lies past the 12-byte string table, so alpha is dropped and beta remains. A ".symtab"
  // with a bad offset or link is skipped, and ".dynsym" holds no function to fall back on, so the
  // whole build fails.
  struct Damage {
    const char* what;
    u64 offset;
    std::vector<u8> bytes;
    bool builds;
    u32 count;
  } damages[] = {
      {"not ELF", 0, {'x'}, false, 0},
      {"32-bit class", EI_CLASS, {ELFCLASS32}, false, 0},
      {"section table past the end", offsetof(Elf64_Ehdr, e_shoff), {0xF0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0}, false, 0},
      {"odd section entry size", offsetof(Elf64_Ehdr, e_shentsize), {0x20, 0}, false, 0},
      {"name offset past the strings", layout.symtabOffset + sizeof(Elf64_Sym), {0xFF, 0xFF, 0, 0}, true, 1},
      {"symbol table past the end", layout.sectionsOffset + sizeof(Elf64_Shdr) + offsetof(Elf64_Shdr, sh_offset),
       {0, 0, 0, 0, 0, 0, 0, 0x40}, false, 0},
      {"string table link outside", layout.sectionsOffset + sizeof(Elf64_Shdr) + offsetof(Elf64_Shdr, sh_link),
       {99, 0, 0, 0}, false, 0},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    std::vector<u8> bad = good;
    std::memcpy(bad.data() + d.offset, d.bytes.data(), d.bytes.size());
    EXPECT_EQ(d.builds, index.Build(bad.data(), bad.size()));
    EXPECT_EQ(d.count, index.count());
    index.Release();
  }
  // The last name of the string table without its NUL: that symbol is left out.
  std::vector<u8> open = good;
  // 1 for the leading NUL, 6 for "alpha" with its NUL and 4 for "beta" give 11, the last byte of
  // the 12-byte table.
  const u64 lastNul = layout.strtabOffset + std::strlen("") + 1 + std::strlen("alpha") + 1 + std::strlen("beta");
  ASSERT_EQ(0, open[lastNul]);
  // The null symbol's zero bytes follow the string table in the image, so an unbounded search
  // would still find an end; only the limit at the table's size rejects beta.
  open[lastNul] = 'x';
  ASSERT_TRUE(index.Build(open.data(), open.size()));
  EXPECT_EQ(1u, index.count());
  EXPECT_EQ("alpha", NameAt(index, 0x2000));
  index.Release();
}

TEST(ElfSymbolsTest, LoadBiasOfAMapping) {
  const std::vector<u8> image = BuildImage({{"f", 0x1000, 8}}, {}, {{0, 0}, {0x1000, 0x401000}, {0x2a80, 0x403a80}});
  uintptr_t bias = 0;
  ASSERT_TRUE(exi::LoadBiasForMapping(image.data(), image.size(), 0x7f0000001000, 0x1000, &bias));
  EXPECT_EQ(0x7f0000001000u - 0x401000u, bias);
  // File offset 0x2a80 and address 0x403a80 are both rounded down to their page, giving 0x2000 and
  // 0x403000, because mappings start at page boundaries.
  ASSERT_TRUE(exi::LoadBiasForMapping(image.data(), image.size(), 0x7f0000005000, 0x2000, &bias));
  EXPECT_EQ(0x7f0000005000u - 0x403000u, bias);
  // No segment's page starts at 0x3000; the 40 bytes below are too few for the 64-byte ELF header.
  EXPECT_FALSE(exi::LoadBiasForMapping(image.data(), image.size(), 0x7f0000001000, 0x3000, &bias));
  EXPECT_FALSE(exi::LoadBiasForMapping(image.data(), 40, 0x7f0000001000, 0x1000, &bias));
}

TEST(ProcMapsTest, LinesTable) {
  struct Row {
    const char* line;
    bool parses;
    bool executable;
    uintptr_t start, end;
    u64 offset;
    const char* path;
  } rows[] = {
      {"55d0c0a00000-55d0c0a21000 r-xp 00001000 08:01 1234   /usr/bin/prog", true, true, 0x55d0c0a00000,
       0x55d0c0a21000, 0x1000, "/usr/bin/prog"},
      {"7ffd1000-7ffd2000 rw-p 00000000 00:00 0          [stack]", true, false, 0x7ffd1000, 0x7ffd2000, 0, "[stack]"},
      {"7f00-7f10 r-xp 00000000 00:00 0 ", true, true, 0x7f00, 0x7f10, 0, ""},
      {"7f00-7f10 r-xp 00000000 00:00 0 /lib/a (deleted)", true, true, 0x7f00, 0x7f10, 0, "/lib/a (deleted)"},
      {"zz-7f10 r-xp 0 0 0", false, false, 0, 0, 0, ""},
      {"7f00 7f10 r-xp 0 0 0", false, false, 0, 0, 0, ""},
      {"7f00-7f10 r-", false, false, 0, 0, 0, ""},
      {"11112222333344445-7f10 r-xp 0 0 0", false, false, 0, 0, 0, ""},  // 17 digits
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    exi::CodeMapping m;
    bool executable = false;
    ASSERT_EQ(r.parses, exi::ParseMapsLine(r.line, std::strlen(r.line), &m, &executable));
    // Rejected lines are checked for the refusal alone; the zeros in their rows are fillers.
    if (!r.parses) continue;
    EXPECT_EQ(r.executable, executable);
    EXPECT_EQ(r.start, m.start);
    EXPECT_EQ(r.end, m.end);
    EXPECT_EQ(r.offset, m.offset);
    EXPECT_STREQ(r.path, m.path);
  }
  // A path too long to keep whole is dropped, not cut (a cut path could name another file).
  const std::string longLine = "7f00-7f10 r-xp 00000000 00:00 0 /" + std::string(300, 'a');
  exi::CodeMapping m;
  bool executable = false;
  ASSERT_TRUE(exi::ParseMapsLine(longLine.data(), longLine.size(), &m, &executable));
  EXPECT_STREQ("", m.path);
}

TEST(ProcMapsTest, FindsTheMappingOfOwnCode) {
  exi::CodeMapping m;
  // The address of a function linked into this test, so the mapping must name the test's own
  // executable. Linked from a shared library instead, the path would be that library's and the
  // comparison below would fail.
  const auto here = reinterpret_cast<uintptr_t>(&exi::ParseMapsLine);
  ASSERT_TRUE(exi::FindCodeMapping(here, &m));
  EXPECT_LE(m.start, here);
  EXPECT_GT(m.end, here);
  EXPECT_EQ(std::filesystem::read_symlink("/proc/self/exe").string(), m.path);
  EXPECT_FALSE(exi::FindCodeMapping(0x10, &m));
}

}  // namespace
