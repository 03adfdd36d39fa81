// A kept copy of a failure: what was raised, the thread's context and its walked stack, and the
// fingerprint of that stack, a text that names the failure place independently of load addresses.
#pragma once

#include <string>

#include "exchange/diagnostics/thread_context.h"
#include "platform/types.h"
#include "records/client/qorn_lib_client.h"

namespace lw::exchange {

// What was raised: a signal with its details.
struct ExceptionRecord {
  u32 code = 0;                 // the signal number
  i32 signalCode = 0;           // si_code
  uintptr_t faultAddress = 0;   // si_addr
  uintptr_t exceptionAddress = 0;  // the code address that raised it
};

struct ExceptionPointers {
  const ExceptionRecord* record = nullptr;
  const ThreadContext* context = nullptr;
};

class ExceptionCapture {
 public:
  // Flags of Capture.
  static constexpr u32 kWalkStack = 0x1;
  // Frames a capture and a fingerprint walk at most.
  static constexpr i32 kMaxFrames = 100;

  ExceptionCapture() = default;
  ExceptionCapture(const ExceptionCapture&) = delete;
  ExceptionCapture& operator=(const ExceptionCapture&) = delete;

  // Copies the record and the context (zeros for what is missing); with kWalkStack also walks the
  // context into `stack`, from the exception address (the context's rip without a record).
  void Capture(const ExceptionPointers* pointers, u32 flags);
  // The same; the leading code is not kept (nothing reads it).
  void Capture(u32 code, const ExceptionPointers* pointers, u32 flags);

  // The fingerprint of the captured stack (of the calling thread's stack when none was captured yet).
  // Per frame: "." for a nameless frame; otherwise, compact, "%8.8X%x" of the sum of the four
  // little-endian words of the MD5 of the name and the offset, joined by "-" to the entry before it when
  // that was one of these; not compact, "name+offset; ". The entry of "WinStart" or "main" ends it.
  std::string StackFingerprint(bool compact);

  u32 exceptionCode = 0;
  ExceptionRecord record;
  ThreadContext context;
  records::QornLibClient stack;
};

}  // namespace lw::exchange
