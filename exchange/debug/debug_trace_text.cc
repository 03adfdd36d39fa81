/*
 * Keeps one text file open and appends records to it as indented XML. Open creates and dates the
 * file, then raises open_; Write tests that flag, renders the record before it takes the lock so
 * that threads do not wait on each other's formatting, and tests file_ again inside. Output is
 * buffered, so the newest records may be absent from the file until a flush.
 */
#include "exchange/debug/debug_trace_text.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "exchange/diagnostics/diagnostic_files.h"
#include "foundation/values/rstring.h"
#include "platform/clock.h"
#include "records/client/qorn_lib_client.h"
#include "records/text/xml_render.h"

namespace lw::exchange {

bool IsBareFileName(const char* name) {
  if (name == nullptr || name[0] == 0) return false;
  if (std::strchr(name, '/') != nullptr) return false;
  return std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

DebugTraceText::~DebugTraceText() {
  if (file_ != nullptr) std::fclose(file_);
}

bool DebugTraceText::Open(const char* name) {
  std::lock_guard<std::mutex> hold(lock_);
  // An open trace wins over the name: even a different or unacceptable one gives true here.
  if (file_ != nullptr) return true;
  if (name == nullptr || name[0] == 0) name = kDefaultName;
  if (!IsBareFileName(name)) return false;
  const int fd = OpenDiagnosticFile(name, DiagnosticOpen::kReplace);
  if (fd < 0) return false;
  FILE* file = fdopen(fd, "w");
  if (file == nullptr) {
    close(fd);
    return false;
  }
  const plat::WallTime now = plat::WallClockNow();
  const time_t seconds = static_cast<time_t>(now.seconds);
  tm local{};
  localtime_r(&seconds, &local);
  std::fprintf(file, "%d-%d-%d %d:%d:%d.%d\n", local.tm_mday, local.tm_mon + 1, local.tm_year + 1900, local.tm_hour,
               local.tm_min, local.tm_sec, static_cast<int>(now.nanoseconds / 1000000));
  file_ = file;
  lines_ = 0;
  open_.store(true, std::memory_order_release);
  return true;
}

void DebugTraceText::Write(records::QornLibClient& record) {
  if (!IsOpen()) return;
  const foundation::RString xml = ToXmlIndented(record);
  std::lock_guard<std::mutex> hold(lock_);
  if (file_ == nullptr) return;
  std::fwrite(xml.GetText(), 1, static_cast<size_t>(xml.GetLength()), file_);
  std::fputc('\n', file_);
  // Checked after every write, so that the file never grows far past the limit between flushes.
  if (std::ftell(file_) > size_limit_) {
    // Flushing first keeps old buffered text out of the emptied file, and without the rewind the
    // next write would land at the old offset and leave a gap of zeros. The opening time is lost
    // with the rest.
    std::fflush(file_);
    if (ftruncate(fileno(file_), 0) == 0) std::rewind(file_);
  }
  // The count must exceed the interval, so with 5000 the flush comes at record 5001.
  if (++lines_ > flush_lines_.load(std::memory_order_relaxed)) {
    std::fflush(file_);
    lines_ = 0;
  }
}

void DebugTraceText::Flush() {
  std::lock_guard<std::mutex> hold(lock_);
  if (file_ != nullptr) std::fflush(file_);
}

i32 DebugTraceText::lines() const {
  std::lock_guard<std::mutex> hold(lock_);
  return lines_;
}

}  // namespace lw::exchange
