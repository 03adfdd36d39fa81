/*
 * Lists the modules the dynamic loader has mapped, as MODU records embedded in a reply. Collect
 * runs inside dl_iterate_phdr and only gathers address ranges and paths; DescribeModules builds
 * the records once that walk has ended, and opens the module files for their versions only then.
 * The caller has to start the reply record first.
 */
#include <link.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "exchange/describe/module_version.h"
#include "exchange/describe/process_description.h"
#include "records/client/qorn_lib_client.h"

namespace lw::exchange {

namespace {

struct Module {
  uintptr_t base = 0;
  u64 size = 0;
  std::string path;
};

int Collect(dl_phdr_info* info, size_t, void* arg) {
  auto* modules = static_cast<std::vector<Module>*>(arg);
  uintptr_t low = UINTPTR_MAX, high = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    // The range runs from the lowest start to the highest end, gaps included: 0x1000 with 0x500
    // bytes and 0x3000 with 0x200 give base 0x1000 and size 0x2200.
    const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    if (start < low) low = start;
    if (start + ph.p_memsz > high) high = start + ph.p_memsz;
  }
  if (low >= high) return 0;  // nothing loaded (the kernel's vdso without segments, say)
  Module m;
  m.base = low;
  m.size = high - low;
  m.path = info->dlpi_name != nullptr ? info->dlpi_name : "";
  modules->push_back(std::move(m));
  return 0;
}

std::string OwnExecutable() {
  char path[4096];
  // readlink writes no terminator, so the returned length bounds the string; a failure gives an
  // empty path.
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

}  // namespace

i32 DescribeModules(records::QornLibClient& reply) {
  std::vector<Module> modules;
  dl_iterate_phdr(&Collect, &modules);
  if (modules.empty()) return 0;
  i32 id = 0;
  for (Module& m : modules) {
    // The executable is listed under an empty name.
    if (m.path.empty() && id == 0) m.path = OwnExecutable();
    const char* slash = std::strrchr(m.path.c_str(), '/');
    // Points into m.path, which must stay unchanged until the record is built.
    const char* name = slash != nullptr ? slash + 1 : m.path.c_str();
    records::QornLibClient record;
    record.StartRecord("MODU");
    record.AddLong(110, static_cast<u32>(++id));
    // No reference counts on this platform: a loaded module counts once.
    record.AddLong(111, 1);
    record.AddLong(112, 1);
    // The base goes in as low and high halves; field 114 keeps just the low 32 bits of the size.
    record.AddInt64(113, static_cast<u32>(m.base), static_cast<u32>(static_cast<u64>(m.base) >> 32));
    record.AddLong(114, static_cast<u32>(m.size));
    record.AddCString(115, name);
    record.AddCString(116, m.path.c_str());
    char version[32];
    if (!m.path.empty() && ModuleVersionText(m.path.c_str(), version, sizeof version)) record.AddCString(117, version);
    reply.EmbedRecord(&record);
  }
  return 1;
}

}  // namespace lw::exchange
