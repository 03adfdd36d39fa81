// The debug object's text trace: records written as indented XML into a file of the diagnostics folder
// ("QeDebugTraceFile.txt" unless another bare file name is given), which starts with the local time it
// was opened at. Any thread may write; the file is flushed every `flush_lines` records and emptied once
// it grows past 104,448,000 bytes.
#pragma once

#include <atomic>
#include <cstdio>
#include <mutex>

#include "platform/types.h"

namespace lw::records {
class QornLibClient;
}

namespace lw::exchange {

class DebugTraceText {
 public:
  static constexpr const char* kDefaultName = "QeDebugTraceFile.txt";
  static constexpr i64 kSizeLimit = 104448000;
  static constexpr i32 kDefaultFlushLines = 5000;

  DebugTraceText() = default;
  ~DebugTraceText();
  DebugTraceText(const DebugTraceText&) = delete;
  DebugTraceText& operator=(const DebugTraceText&) = delete;

  // Opens the trace unless it is open. Only a bare file name is taken (no folder part, not "." or ".."):
  // the name may come from option text, which must not pick a file elsewhere to empty. Null or empty:
  // the default name. True when the trace is open afterwards.
  bool Open(const char* name);
  bool IsOpen() const { return open_.load(std::memory_order_acquire); }

  // The record as indented XML and a newline; nothing while closed.
  void Write(records::QornLibClient& record);
  // Writes what is buffered out to the file.
  void Flush();

  i32 flush_lines() const { return flush_lines_.load(std::memory_order_relaxed); }
  void set_flush_lines(i32 n) { flush_lines_.store(n, std::memory_order_relaxed); }
  i32 lines() const;

 private:
  friend class DebugTraceTextTestAccess;  // the tests' access (exchange/testing)

  mutable std::mutex lock_;
  FILE* file_ = nullptr;
  std::atomic<bool> open_{false};
  std::atomic<i32> flush_lines_{kDefaultFlushLines};
  i32 lines_ = 0;
  i64 size_limit_ = kSizeLimit;
};

// Whether `name` is a plain file name: not empty, no '/', not "." or "..".
bool IsBareFileName(const char* name);

}  // namespace lw::exchange
