// Fuzz entry of the procfs text readers and the secret masking of record copies: maps lines (also cut
// into lines by the splitter), task stat lines, meminfo, and record bytes.
// fuzz-reaches: lw::exchange::(anonymous namespace)::Fill
#include <cstddef>
#include <cstdint>
#include <vector>

#include "exchange/crash/proc_text.h"
#include "exchange/crash/secret_mask.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lw::exchange;
  const char* text = reinterpret_cast<const char*>(data);
  MapsLine m;
  (void)ParseMapsLine(text, size, &m);
  if (m.path != nullptr && (m.path < text || m.path + m.pathLength > text + size)) __builtin_trap();
  (void)ProtectionText(m.perms);
  LineSplitter splitter;
  size_t at = 0;
  while (at < size) {
    const char* line = nullptr;
    size_t n = 0;
    bool complete = false;
    at += splitter.Feed(text + at, size - at, &line, &n, &complete);
    if (complete) (void)ParseMapsLine(line, n, &m);
  }
  TaskStat stat;
  (void)ParseTaskStat(text, size, &stat);
  u64 bytes = 0;
  (void)ParseMemAvailable(text, size, &bytes);
  std::vector<u8> copy(data, data + size);
  MaskRecordSecrets(copy.data(), static_cast<i32>(copy.size()));
  MaskConnectionSecrets(copy.data(), static_cast<i32>(copy.size()));
  return 0;
}
