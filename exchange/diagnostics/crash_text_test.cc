/*
 * Checks the crash text routines and the address lookup beneath them against exact strings, a
 * pattern and the loader's own segment list. Output is collected through an in-memory stream, so a
 * test can compare all that a routine wrote. The lookup is tried on this program, on memory
 * outside any module, on a hand-built ELF header and on randomly damaged ones. The stack tests
 * capture a real context, directly or from a signal handler, and then alter it to reach the
 * frame-pointer fallback.
 */
#include "exchange/diagnostics/crash_text.h"

#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "exchange/diagnostics/logical_address.h"
#include "exchange/diagnostics/memory_probe.h"

namespace lw::exchange {
namespace {

// Text written through a stream sink.
template <typename Fn>
std::string Capture(Fn write) {
  char* data = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&data, &size);
  write(TextSink::ToStream(f));
  // The stream has to be closed before data and size are used, because open_memstream brings them
  // up to date only on a flush or close. The buffer then belongs to this function, which frees it
  // after copying.
  std::fclose(f);
  std::string text(data, size);
  std::free(data);
  return text;
}

std::string AddressText(const void* p) {
  char b[32];
  // At least eight lower-case digits, and more when the address needs them, to match the address
  // column of HexDump.
  std::snprintf(b, sizeof b, "%8.8" PRIxPTR, reinterpret_cast<uintptr_t>(p));
  return b;
}

TEST(HexDump, LinesOfSixteenBytesInFourGroups) {
  alignas(16) u8 bytes[17];
  for (u8 i = 0; i < 17; ++i) bytes[i] = static_cast<u8>('A' + i);
  // One value below and one above the printable range, so both must come out as '.' in the
  // character column.
  bytes[3] = 0x01;
  bytes[4] = 0xFF;
  struct Case {
    i32 length;
    std::string expected;
  } cases[] = {
      {0, ""},
      {16, AddressText(bytes) + ":  41424301 ff464748 494a4b4c 4d4e4f50 ABC..FGHIJKLMNOP\n"},
      {17, AddressText(bytes) + ":  41424301 ff464748 494a4b4c 4d4e4f50 ABC..FGHIJKLMNOP\n" +
               AddressText(bytes + 16) + ":  51    Q\n"},
  };
  // The lengths cover no line, exactly one full line, and a second line holding the single byte
  // 'Q' (0x51).
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, Capture([&](const TextSink& s) { HexDump(s, bytes, c.length); })) << c.length;
  }
}

TEST(HexDump, UnreadableOrWrappingRangesWriteNothing) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* area = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(MAP_FAILED, area);
  // The second page loses all access, which puts a known border between readable and unreadable
  // memory in the middle of the area.
  ASSERT_EQ(0, mprotect(static_cast<char*>(area) + page, page, PROT_NONE));
  // Eight bytes before the border: a dump of 16 runs into the closed page and must write nothing,
  // while a dump of 8 ends exactly at the border and gives one line.
  const char* lastReadable = static_cast<char*>(area) + page - 8;
  EXPECT_EQ("", Capture([&](const TextSink& s) { HexDump(s, static_cast<char*>(area) + page, 16); }));
  EXPECT_EQ("", Capture([&](const TextSink& s) { HexDump(s, lastReadable, 16); }));  // ends inside
  const std::string readable = Capture([&](const TextSink& s) { HexDump(s, lastReadable, 8); });
  EXPECT_EQ(1, std::count(readable.begin(), readable.end(), '\n'));
  // Adding 16 to this start passes the top of the address space, so a plain comparison of start
  // and end would be misled.
  EXPECT_EQ("", Capture([&](const TextSink& s) { HexDump(s, reinterpret_cast<void*>(UINTPTR_MAX - 4), 16); }));
  EXPECT_FALSE(IsReadableRange(reinterpret_cast<uintptr_t>(area) + page, 1));
  munmap(area, 2 * page);
}

std::string ExePath() {
  char b[4096];
  ssize_t n = readlink("/proc/self/exe", b, sizeof b - 1);
  // readlink does not terminate the text, so the string is built from the returned length. A
  // failure gives an empty path.
  return n > 0 ? std::string(b, static_cast<size_t>(n)) : "";
}

// The PT_LOAD segments of the main program, from the loader's own list (independent of the code under
// test): index (1-based), start and end address.
struct Segment {
  u32 index;
  uintptr_t start;
  uintptr_t end;
};

// Returns the segment that holds the address, or index 0 when none does. The callback returns 1 to
// stop the loader's walk at the first match and 0 to go on to the next module.
Segment SegmentHolding(uintptr_t address) {
  struct Search {
    uintptr_t address;
    Segment found;
  } search{address, {0, 0, 0}};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* arg) {
        auto* s = static_cast<Search*>(arg);
        u32 index = 0;
        for (u32 i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD) continue;
          // Only PT_LOAD entries are counted, so the number matches the section that
          // GetLogicalAddress reports, not the position in the header table.
          ++index;
          const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
          if (s->address >= start && s->address < start + ph.p_memsz) {
            s->found = {index, start, start + ph.p_memsz};
            return 1;
          }
        }
        return 0;
      },
      &search);
  return search.found;
}

TEST(LogicalAddress, CodeOfThisProgramAndTheSegmentEnd) {
  // The address of a function defined in this file is sure to lie in a segment of the main
  // program.
  const auto code = reinterpret_cast<uintptr_t>(&ExePath);
  const Segment seg = SegmentHolding(code);
  ASSERT_NE(0u, seg.index);
  char module[kModulePathSize];
  u32 section = 0;
  uintptr_t offset = 0;
  ASSERT_EQ(1, GetLogicalAddress(code, module, sizeof module, &section, &offset));
  EXPECT_EQ(ExePath(), module);
  EXPECT_EQ(seg.index, section);
  EXPECT_EQ(code - seg.start, offset);
  // The end address still belongs to the segment.
  ASSERT_EQ(1, GetLogicalAddress(seg.end, module, sizeof module, &section, &offset));
  EXPECT_EQ(seg.index, section);
  EXPECT_EQ(seg.end - seg.start, offset);
}

// A heap block, a fresh mapping and address 0 are all outside every loaded file, so each lookup
// must answer 0.
TEST(LogicalAddress, AnonymousMemoryIsInNoModule) {
  void* block = std::malloc(64);
  void* area = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  char module[kModulePathSize] = "x";
  u32 section = 9;
  uintptr_t offset = 9;
  EXPECT_EQ(0, GetLogicalAddress(reinterpret_cast<uintptr_t>(block), module, sizeof module, &section, &offset));
  EXPECT_EQ(0, GetLogicalAddress(reinterpret_cast<uintptr_t>(area), module, sizeof module, &section, &offset));
  EXPECT_EQ(0, GetLogicalAddress(0, module, sizeof module, &section, &offset));
  std::free(block);
  munmap(area, 4096);
}

TEST(LogicalAddress, SegmentTableEdges) {
  // An ELF header with two PT_LOAD entries around a PT_NOTE: 0x1000..0x1800 and 0x3000..0x3010.
  u8 image[sizeof(Elf64_Ehdr) + 3 * sizeof(Elf64_Phdr)] = {};
  Elf64_Ehdr eh{};
  std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
  eh.e_ident[EI_CLASS] = ELFCLASS64;
  // The program headers follow the ELF header directly, which is the layout the two memcpy calls
  // build.
  eh.e_phoff = sizeof eh;
  eh.e_phentsize = sizeof(Elf64_Phdr);
  eh.e_phnum = 3;
  std::memcpy(image, &eh, sizeof eh);
  Elf64_Phdr ph[3] = {};
  ph[0].p_type = PT_LOAD;
  ph[0].p_vaddr = 0x1000;
  ph[0].p_memsz = 0x800;
  ph[1].p_type = PT_NOTE;
  ph[1].p_vaddr = 0x2000;
  ph[1].p_memsz = 0x100;
  ph[2].p_type = PT_LOAD;
  ph[2].p_vaddr = 0x3000;
  ph[2].p_memsz = 0x10;
  std::memcpy(image + sizeof eh, ph, sizeof ph);
  // Addresses are taken with a load base of 0x10000. So 0x11800 is the inclusive end of the first
  // segment, with offset 0x800, and 0x11801 is outside. 0x12050 falls in the PT_NOTE and is not
  // found. 0x13010 is in section 2, because the note is not counted.
  struct Case {
    uintptr_t address;
    i32 found;
    u32 section;
    uintptr_t offset;
  } cases[] = {
      {0x10fff, 0, 0, 0}, {0x11000, 1, 1, 0}, {0x11800, 1, 1, 0x800}, {0x11801, 0, 0, 0},
      {0x12050, 0, 0, 0}, {0x13010, 1, 2, 0x10},
  };
  for (const Case& c : cases) {
    u32 section = 0;
    uintptr_t offset = 0;
    EXPECT_EQ(c.found, internal::FindLoadSegment(image, sizeof image, 0x10000, c.address, &section, &offset))
        << std::hex << c.address;
    EXPECT_EQ(c.section, section);
    EXPECT_EQ(c.offset, offset);
  }
  u32 section = 0;
  uintptr_t offset = 0;
  // Program headers that would lie past the bytes given are not read.
  EXPECT_EQ(0, internal::FindLoadSegment(image, sizeof image - 1, 0x10000, 0x11000, &section, &offset));
}

TEST(LogicalAddress, MutatedModuleHeadersAreReadInBounds) {
  // This program's own first page, mutated: every answer stays within the bytes given (the sanitizer
  // build sees any read past them) and names a segment that holds the address.
  std::vector<u8> page(4096);
  FILE* self = std::fopen("/proc/self/exe", "rb");
  ASSERT_NE(nullptr, self);
  page.resize(std::fread(page.data(), 1, page.size(), self));
  std::fclose(self);
  // A fixed seed makes each run try the same sequence, so a failing round can be repeated. The
  // multiplication wraps, which is defined for unsigned values.
  u32 seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  for (i32 round = 0; round < 20000; ++round) {
    // The length runs from 0 to the full page, so headers cut off at any point are tried, the
    // empty one included.
    std::vector<u8> image(page.begin(), page.begin() + static_cast<std::ptrdiff_t>(next() % (page.size() + 1)));
    // Up to seven bytes are overwritten; with 0 the image is only shortened.
    for (u32 k = next() % 8; k > 0 && !image.empty(); --k) image[next() % image.size()] = static_cast<u8>(next());
    // About half the rounds use no load base and the others a multiple of 4096.
    const uintptr_t bias = (next() % 2) ? 0 : static_cast<uintptr_t>(next()) << 12;
    const uintptr_t address = bias + next() % 0x100000;
    u32 section = 0;
    uintptr_t offset = 0;
    if (internal::FindLoadSegment(image.data(), image.size(), bias, address, &section, &offset)) {
      EXPECT_GT(section, 0u);
      // The offset could exceed this distance only if a damaged p_vaddr made the segment start
      // wrap to below the base.
      EXPECT_LE(offset, address - bias);
    }
  }
}

__attribute__((noinline)) bool CaptureHere(ThreadContext* c) { return CaptureThreadContext(c); }

TEST(CrashText, RegisterLinesThenTheCallStack) {
  ThreadContext context;
  ASSERT_TRUE(CaptureHere(&context));
  EXPECT_GT(context.frameCount, 1u);
  const std::string text = Capture([&](const TextSink& s) { WriteContextRegisters(s, &context); });
  const std::string hex = "[0-9A-F]{16}";
  // regex_match has to cover the whole text, so extra output before, between or after the expected
  // lines fails the test too.
  const std::regex shape(
      "SegGs=" + hex + " SegFs=" + hex + " SegEs=0{16} SegDs=0{16} Esp=" + hex + "\n" +
      "Edi=" + hex + " Esi=" + hex + " Ebx=" + hex + " Ecx=" + hex + " Eax=" + hex + " Edx=" + hex + "\n" +
      "SegSs=" + hex + " SegCs=" + hex + " EFlags=" + hex + " Ebp=" + hex + " Eip=" + hex + " Esp=" + hex +
      " EFlags=" + hex + "\n" + "R8=" + hex + " R9=" + hex + " R10=" + hex + " R11=" + hex + " R12=" + hex +
      " R13=" + hex + " R14=" + hex + " R15=" + hex + "\n" +
      "\n##Call Stack:\nAddress   Frame     Logical addr  Module\n" +
      "(" + hex + "  " + hex + "  [0-9A-F]{4}:[0-9A-F]{8} [^\n]+\n)+\n");
  EXPECT_TRUE(std::regex_match(text, shape)) << text;
  // The first frame is this test's code, in this program.
  const size_t first = text.find("Module\n") + 7;
  EXPECT_NE(std::string::npos, text.find(" " + ExePath() + "\n", first));
  // The search finds the space before the path, so adding the path length and 1 gives the position
  // of the newline. The two are equal only when the very first frame line ends with this program's
  // path.
  EXPECT_EQ(text.find('\n', first), text.find(" " + ExePath() + "\n", first) + ExePath().size() + 1);
  EXPECT_EQ("", Capture([&](const TextSink& s) { WriteContextRegisters(s, nullptr); }));
}

// A signal handler has no argument for the test's own data, so the result is passed through this
// global.
ThreadContext g_signalContext;

void CaptureInHandler(int, siginfo_t*, void* uc) { CaptureSignalContext(static_cast<ucontext_t*>(uc), &g_signalContext); }

TEST(CrashText, ASignalContextStartsAtTheInterruptedInstruction) {
  struct sigaction action {};
  struct sigaction old {};
  action.sa_sigaction = &CaptureInHandler;
  action.sa_flags = SA_SIGINFO;
  ASSERT_EQ(0, sigaction(SIGUSR2, &action, &old));
  // A signal raised by a thread for itself is handled before raise returns, so the context is
  // filled by the time the old action is put back.
  raise(SIGUSR2);
  sigaction(SIGUSR2, &old, nullptr);
  const ThreadContext& c = g_signalContext;
  ASSERT_GT(c.frameCount, 1u);
  EXPECT_NE(0u, c.rip);
  EXPECT_EQ(c.rip, c.frames[0].pc);  // the handler's own frames are left out
  // This test's code is among the interrupted thread's frames.
  bool inThisProgram = false;
  for (u32 i = 0; i < c.frameCount; ++i) {
    char module[kModulePathSize];
    u32 section = 0;
    uintptr_t offset = 0;
    if (GetLogicalAddress(c.frames[i].pc, module, sizeof module, &section, &offset) && ExePath() == module) {
      inThisProgram = true;
    }
  }
  EXPECT_TRUE(inThisProgram);
}

TEST(CrashText, FramePointerChainStaysInsideTheStack) {
  // Without unwound frames the chain from rbp is followed; a chain leaving the stack ends at once.
  ThreadContext context;
  ASSERT_TRUE(CaptureHere(&context));
  // Dropping the unwound frames makes WriteCallStack use the frame-pointer chain.
  context.frameCount = 0;
  context.rbp = context.stackHigh + 4096;  // outside the stack: one line, no read
  const std::string text = Capture([&](const TextSink& s) { WriteCallStack(s, &context); });
  // The heading has three newlines and the closing blank line one, so what is left after
  // subtracting 4 is the number of frame lines.
  EXPECT_EQ(1, std::count(text.begin(), text.end(), '\n') - 4) << text;
  // With rbp at 0 the loop ends before its first line, so not even rip is printed.
  context.rbp = 0;
  EXPECT_EQ("\n##Call Stack:\nAddress   Frame     Logical addr  Module\n\n",
            Capture([&](const TextSink& s) { WriteCallStack(s, &context); }));
}

}  // namespace
}  // namespace lw::exchange
