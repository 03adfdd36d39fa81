#include "transport/client_trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>

#include "foundation/encoding/little_endian.h"
#include "platform/clock.h"
#include "transport/base/transport_flow.h"

namespace lw::transport {
namespace {

std::atomic<TraceFileOpener> g_opener{nullptr};
std::mutex g_trace_lock;
std::string g_folder;  // under g_trace_lock
FILE* g_stream = nullptr;  // under g_trace_lock

FILE* OpenOwnTraceFile(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  struct stat st{};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1 ||
      ftruncate(fd, 0) != 0 || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    close(fd);
    return nullptr;
  }
  FILE* f = fdopen(fd, "w");
  if (!f) close(fd);
  return f;
}

void TextByte(char* text, int* n, u8 c) { text[(*n)++] = (c >= 0x20 && c <= 0x7E) ? static_cast<char>(c) : '.'; }

}  // namespace

void TraceTimeStamp(FILE* f) {
  struct tm t{};
  const time_t now = static_cast<time_t>(plat::WallClockSeconds());
  localtime_r(&now, &t);
  fprintf(f, "\nTime:%02d:%02d:%02d ", t.tm_hour, t.tm_min, t.tm_sec);
}

void TraceHexDump(FILE* f, const void* data, i32 length) {
  const u8* bytes = static_cast<const u8*>(data);
  fprintf(f, "\nDump Addr=%016" PRIXPTR " Len=%" PRId32 "\n", reinterpret_cast<uintptr_t>(data), length);
  if (length < 1 || !bytes) return;
  const i32 lines = ((length - 1) >> 4) + 1;
  for (i32 line = 0; line < lines; ++line) {
    const u8* p = bytes + static_cast<i64>(line) * 16;
    const i32 left = length - line * 16;
    char text[17];
    int n = 0;
    fprintf(f, "%016" PRIXPTR " ", reinterpret_cast<uintptr_t>(p));
    for (i32 w = 0; w < 4; ++w) {
      const i32 have = left - w * 4;
      if (have >= 4) {
        fprintf(f, "%8.8x ", foundation::LoadU32(p + w * 4));
        for (i32 b = 0; b < 4; ++b) TextByte(text, &n, p[w * 4 + b]);
      } else if (have > 0) {
        // Only the bytes the block has; the word's missing high bytes stay blank.
        fprintf(f, "%*s", (4 - have) * 2, "");
        for (i32 b = have - 1; b >= 0; --b) fprintf(f, "%2.2x", p[w * 4 + b]);
        fputc(' ', f);
        for (i32 b = 0; b < have; ++b) TextByte(text, &n, p[w * 4 + b]);
      } else {
        fputs("         ", f);
      }
    }
    text[n] = 0;
    fprintf(f, "%s\n", text);
  }
}

u32 TraceTicks() { return plat::TickCountMs(); }

void SetClientTraceFolder(const std::string& folder) {
  std::lock_guard<std::mutex> lock(g_trace_lock);
  g_folder = folder;
}

TraceFileOpener SetTraceFileOpener(TraceFileOpener opener) { return g_opener.exchange(opener); }

std::mutex& ClientTraceLock() { return g_trace_lock; }

FILE* ClientTraceStream() {
  if (g_stream) return g_stream;
  const std::string path = g_folder.empty() ? std::string(kClientTraceFileName) : g_folder + "/" + kClientTraceFileName;
  TraceFileOpener opener = g_opener.load(std::memory_order_acquire);
  g_stream = opener ? opener(path) : OpenOwnTraceFile(path);
  if (!g_stream) ReportFlow(kFlowTraceFileRefused, 0, kFlowKindNoCode);
  return g_stream;
}

void CloseClientTrace() {
  std::lock_guard<std::mutex> lock(g_trace_lock);
  if (g_stream) fclose(g_stream);
  g_stream = nullptr;
}

}  // namespace lw::transport
