#include "exchange/stack/code_address_name.h"

#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "exchange/stack/internal/demangle.h"
#include "exchange/stack/internal/elf_symbols.h"
#include "exchange/stack/internal/proc_maps.h"

namespace lw::exchange {

namespace {

using internal::CodeMapping;
using internal::SymbolHit;
using internal::SymbolIndex;

// Module files above this size are not read (no real module comes near it).
constexpr u64 kMaxModuleFileBytes = u64{4} << 30;

enum : u32 { kSlotEmpty = 0, kSlotFilling = 1, kSlotReady = 2, kSlotRetired = 3 };

// One module whose symbols were read. Written only while its slot is "filling" by the thread that
// claimed it, read only once "ready"; retired modules stay mapped, because a reader may still be inside
// them, and their slots are not reused, which bounds what is kept.
struct Module {
  std::atomic<u32> state{kSlotEmpty};
  uintptr_t low = 0;
  uintptr_t high = 0;
  uintptr_t bias = 0;
  char path[256] = {};
  const u8* image = nullptr;
  size_t imageBytes = 0;
  SymbolIndex index;
};

constexpr u32 kMaxModules = 128;
Module g_modules[kMaxModules];
std::atomic<u32> g_modulesUsed{0};  // slots claimed so far (high-water mark)
std::atomic<u64> g_unloadsSeen{0};

// Maps the module file read-only and indexes it into `m` (image, bias, index). A file that cannot be
// read leaves the module without symbols.
void ReadModule(const CodeMapping& mapping, Module* m) {
  m->low = mapping.start;
  m->high = mapping.end;
  std::memcpy(m->path, mapping.path, sizeof m->path);
  m->bias = mapping.start - static_cast<uintptr_t>(mapping.offset);
  if (mapping.path[0] != '/') return;
  int fd;
  do {
    fd = open(mapping.path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
      static_cast<u64>(st.st_size) > kMaxModuleFileBytes) {
    close(fd);
    return;
  }
  const size_t bytes = static_cast<size_t>(st.st_size);
  void* image = mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (image == MAP_FAILED) return;
  m->image = static_cast<const u8*>(image);
  m->imageBytes = bytes;
  uintptr_t bias = 0;
  if (internal::LoadBiasForMapping(m->image, bytes, mapping.start, mapping.offset, &bias)) m->bias = bias;
  m->index.Build(m->image, bytes);
}

void ReleaseModule(Module* m) {
  m->index.Release();
  if (m->image != nullptr) munmap(const_cast<u8*>(m->image), m->imageBytes);
  m->image = nullptr;
}

void CopyCut(char* to, size_t capacity, const char* from) {
  const size_t n = strnlen(from, capacity - 1);
  std::memcpy(to, from, n);
  to[n] = 0;
}

void Describe(const Module& m, uintptr_t pc, CodeAddressName* out) {
  CopyCut(out->module, sizeof out->module, m.path);
  out->moduleBase = m.bias;
  SymbolHit hit;
  if (!m.index.Find(static_cast<u64>(pc - m.bias), &hit)) return;
  out->found = true;
  out->symbolStart = static_cast<uintptr_t>(hit.value) + m.bias;
  out->symbolSize = hit.size;
  CopyCut(out->rawName, sizeof out->rawName, hit.name);
  internal::DemangleSymbol(hit.name, out->name, sizeof out->name);
}

const Module* FindKept(uintptr_t pc) {
  const u32 used = g_modulesUsed.load(std::memory_order_acquire);
  for (u32 i = 0; i < used && i < kMaxModules; ++i) {
    const Module& m = g_modules[i];
    if (m.state.load(std::memory_order_acquire) == kSlotReady && m.low <= pc && pc < m.high) return &m;
  }
  return nullptr;
}

Module* ClaimSlot() {
  u32 used = g_modulesUsed.load(std::memory_order_relaxed);
  while (used < kMaxModules) {
    if (g_modulesUsed.compare_exchange_weak(used, used + 1, std::memory_order_acq_rel)) {
      Module* m = &g_modules[used];
      m->state.store(kSlotFilling, std::memory_order_relaxed);
      return m;
    }
  }
  return nullptr;
}

int ReadUnloadCount(struct dl_phdr_info* info, size_t size, void* data) {
  if (size >= offsetof(struct dl_phdr_info, dlpi_subs) + sizeof info->dlpi_subs) {
    *static_cast<u64*>(data) = info->dlpi_subs;
  }
  return 1;  // the counters are the same in every entry
}

}  // namespace

bool LookupCodeAddress(uintptr_t pc, CodeAddressName* out) {
  *out = CodeAddressName{};
  if (const Module* kept = FindKept(pc)) {
    Describe(*kept, pc, out);
    return true;
  }
  CodeMapping mapping;
  if (!internal::FindCodeMapping(pc, &mapping)) return false;
  if (Module* m = ClaimSlot()) {
    ReadModule(mapping, m);
    m->state.store(kSlotReady, std::memory_order_release);
    Describe(*m, pc, out);
    return true;
  }
  // No room left to keep it: read the module for this look-up alone.
  Module once;
  ReadModule(mapping, &once);
  Describe(once, pc, out);
  ReleaseModule(&once);
  return true;
}

void ForgetUnloadedModules() {
  u64 unloads = 0;
  dl_iterate_phdr(&ReadUnloadCount, &unloads);
  if (unloads == g_unloadsSeen.load(std::memory_order_relaxed)) return;
  g_unloadsSeen.store(unloads, std::memory_order_relaxed);
  const u32 used = g_modulesUsed.load(std::memory_order_acquire);
  for (u32 i = 0; i < used && i < kMaxModules; ++i) {
    u32 ready = kSlotReady;
    g_modules[i].state.compare_exchange_strong(ready, kSlotRetired, std::memory_order_acq_rel);
  }
}

}  // namespace lw::exchange
