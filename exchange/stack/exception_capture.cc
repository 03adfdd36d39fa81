/*
 * Copies a raised signal's details and thread context, can walk that context into a stack record,
 * and turns such a record into a text fingerprint. Capture fills the members that StackFingerprint
 * later reads; when the stack is still too short, StackFingerprint walks the calling thread
 * instead and keeps that result in the object.
 */
#include "exchange/stack/exception_capture.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "exchange/stack/internal/stack_frame_view.h"
#include "exchange/stack/stack_walk.h"
#include "foundation/values/md5.h"

namespace lw::exchange {

namespace {

// Shifts build the four words the same way on any host byte order, and their sum wraps modulo
// 2^32.
u32 NameSum(const std::string& name) {
  foundation::MD5Context md5;
  md5.Update(name.data(), static_cast<u32>(name.size()));
  md5.Finalize();
  u8 digest[16];
  md5.GetDigest(digest);
  u32 sum = 0;
  for (u32 i = 0; i < 16; i += 4) {
    sum += static_cast<u32>(digest[i]) | static_cast<u32>(digest[i + 1]) << 8 | static_cast<u32>(digest[i + 2]) << 16 |
           static_cast<u32>(digest[i + 3]) << 24;
  }
  return sum;
}

// The program's start functions: nothing above them belongs to the failure.
bool EndsFingerprint(const std::string& name) {
  if (name == "main" || name == "WinStart") return true;
  // A C++ start function carries its parameter list (and maybe a namespace): compare its bare name.
  const size_t open = name.find('(');
  if (open == std::string::npos) return false;
  // Cutting at the parenthesis first keeps a "::" in the parameter types out of the search:
  // "lw::launcher::WinStart(int, char**)" becomes "lw::launcher::WinStart", then "WinStart".
  const std::string qualified = name.substr(0, open);
  const size_t colons = qualified.rfind("::");
  const std::string bare = colons == std::string::npos ? qualified : qualified.substr(colons + 2);
  return bare == "WinStart" || bare == "main";
}

}  // namespace

void ExceptionCapture::Capture(const ExceptionPointers* pointers, u32 flags) {
  record = ExceptionRecord{};
  context = ThreadContext{};
  if (pointers == nullptr) return;
  if (pointers->record != nullptr) {
    exceptionCode = pointers->record->code;
    record = *pointers->record;
  }
  if (pointers->context == nullptr) return;
  context = *pointers->context;
  if ((flags & kWalkStack) != 0) {
    const uintptr_t from =
        pointers->record != nullptr ? pointers->record->exceptionAddress : static_cast<uintptr_t>(context.rip);
    stack.Clear();
    StackWalkToRecord(&context, &stack, from, kMaxFrames);
  }
}

void ExceptionCapture::Capture(u32 code, const ExceptionPointers* pointers, u32 flags) {
  (void)code;
  // The other overload overwrites exceptionCode with the record's code, so the earlier value is
  // put back; record.code still holds the new one.
  const u32 keep = exceptionCode;
  Capture(pointers, flags);
  exceptionCode = keep;
}

std::string ExceptionCapture::StackFingerprint(bool compact) {
  if (stack.GetTxLength() <= 8) {
    ThreadContext here;
    CaptureThreadContext(&here);
    stack.Clear();
    StackWalkToRecord(&here, &stack, 0, kMaxFrames);
  }
  std::string text;
  bool afterHashed = false;
  for (const internal::StackFrameView& f : internal::ReadStackFrames(stack.GetTxBuffer(), stack.GetTxLength())) {
    if (!f.hasName || f.beyond || f.name.find("??") != std::string::npos) {
      text += '.';
      afterHashed = false;
      continue;
    }
    char entry[32];
    if (compact) {
      if (afterHashed) text += '-';
      // Padding the sum to eight digits fixes where the offset starts: sum 41942EE3 and offset
      // 0x1f give "41942EE31f". A negative offset prints as 32-bit two's complement.
      std::snprintf(entry, sizeof entry, "%8.8" PRIX32 "%" PRIx32, NameSum(f.name), static_cast<u32>(f.offset));
      text += entry;
      afterHashed = true;
    } else {
      text += f.name;
      std::snprintf(entry, sizeof entry, "+%" PRId32 "; ", f.offset);
      text += entry;
    }
    // Tested after appending, so the start function's own entry is included.
    if (EndsFingerprint(f.name)) break;
  }
  return text;
}

}  // namespace lw::exchange
