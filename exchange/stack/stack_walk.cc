/*
 * Turns a captured thread context into one record per frame. Both entry points take the walk lock
 * and call Walk, which picks the starting frame and has WriteFrame fill one record at a time for
 * embedding in the array record. WriteFrame joins the symbol lookup with stack words fetched by
 * ReadStackWords. GetContextFunctionName runs a one-frame walk of its own and decodes the result,
 * so it takes the same lock and reports the same name and offset as a full walk.
 */
#include "exchange/stack/stack_walk.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "exchange/stack/code_address_name.h"
#include "exchange/stack/internal/stack_frame_view.h"
#include "exchange/stack/stack_walk_lock.h"
#include "records/client/qorn_lib_client.h"

namespace lw::exchange {

namespace {

constexpr u32 Low(u64 v) { return static_cast<u32>(v); }
constexpr u32 High(u64 v) { return static_cast<u32>(v >> 32); }

// Stack words belong to whatever frame lies there, not to an object the sanitizer knows: read them
// unchecked, word by word (volatile, so that no checked memcpy is made of it).
__attribute__((no_sanitize_address)) void CopyStackWords(uintptr_t address, u64 words[4]) {
  const volatile u64* from = reinterpret_cast<const volatile u64*>(address);
  for (u32 i = 0; i < 4; ++i) words[i] = from[i];
}

// The four stack words at `address`: copied directly inside the known stack, else read through the
// kernel (which refuses an unmapped address instead of faulting); zeros when they cannot be read.
void ReadStackWords(const ThreadContext& context, uintptr_t address, u64 words[4]) {
  std::memset(words, 0, 4 * sizeof(u64));
  if (address == 0) return;
  const size_t bytes = 4 * sizeof(u64);
  // The room left is found by subtraction, since address + bytes could wrap. With stackHigh at
  // 0x1000, address 0xFE0 leaves exactly 32 bytes and is copied directly; 0xFE8 leaves 24 and goes
  // through the kernel.
  if (context.stackLow != 0 && address >= context.stackLow && address <= context.stackHigh &&
      context.stackHigh - address >= bytes) {
    CopyStackWords(address, words);
    return;
  }
  struct iovec local {words, bytes};
  struct iovec remote {reinterpret_cast<void*>(address), bytes};
  // A short count is treated like an error, and the words are zeroed again because part of them
  // may have been filled.
  if (process_vm_readv(getpid(), &local, 1, &remote, 1, 0) != static_cast<ssize_t>(bytes)) {
    std::memset(words, 0, bytes);
  }
}

void WriteFrame(const ThreadContext& context, uintptr_t pc, uintptr_t frameAddress, bool returnAddress,
                records::QornLibClient* frame) {
  CodeAddressName name;
  const uintptr_t lookup = returnAddress && pc > 0 ? pc - 1 : pc;
  LookupCodeAddress(lookup, &name);
  const uintptr_t symbol = name.found ? name.symbolStart : 0;
  const u64 size = name.found ? name.symbolSize : 0;

  frame->Clear();
  frame->StartRecord("STAC");
  frame->AddNamedInt64(110, "PC", Low(pc), High(pc));
  frame->AddInt64(111, Low(frameAddress), High(frameAddress));
  if (name.name[0] != 0) frame->AddNamedCString(115, "FuncName", name.name);
  if (name.rawName[0] != 0) frame->AddNamedCString(118, "FuncNameFull", name.rawName);
  // Without a symbol both symbol and size are 0, so the offset is the low half of the pc and
  // Beyond is set. With a symbol at 0x1000 of size 0x20, return address 0x1020 is looked up as
  // 0x101F: the offset is 0x20, yet Beyond is not written.
  if (pc >= symbol) {
    frame->AddNamedLong(116, "FuncOffset", static_cast<i32>(Low(pc - symbol)));
    if (lookup < symbol || lookup - symbol >= size) frame->AddNamedLong(118, "Beyond", 1);
  }
  frame->AddNamedLong(117, "FuncSize", static_cast<i32>(Low(size)));
  u64 words[4];
  ReadStackWords(context, frameAddress, words);
  static const char* const kParamNames[4] = {"Param1", "Param2", "Param3", "Param4"};
  for (u32 i = 0; i < 4; ++i) frame->AddNamedLong(121 + i, kParamNames[i], static_cast<i32>(Low(words[i])));
}

void Walk(ThreadContext* context, records::QornLibClient* record, uintptr_t pc, i32 maxFrames) {
  record->StartRecord("ARAY");
  const i32 limit = maxFrames <= 0 ? 1 : maxFrames;
  // Stays 0 when no frame matches pc, so an unknown pc starts the walk at the first frame.
  u32 first = 0;
  if (pc != 0) {
    for (u32 i = 0; i < context->frameCount; ++i) {
      // The second comparison also accepts a caller's pc that lies one byte before the recorded
      // one, as an address already moved back for lookup does.
      if (context->frames[i].pc == pc || context->frames[i].pc == pc + 1) {
        first = i;
        break;
      }
    }
  }
  // One object serves all frames, because WriteFrame clears it before it writes.
  records::QornLibClient frame;
  if (first >= context->frameCount) {
    // No frame was unwound: the context's own position is the one frame there is.
    const uintptr_t at = pc != 0 ? pc : static_cast<uintptr_t>(context->rip);
    WriteFrame(*context, at, static_cast<uintptr_t>(context->rsp), false, &frame);
    record->EmbedRecord(&frame);
    return;
  }
  i32 written = 0;
  for (u32 i = first; i < context->frameCount && written < limit; ++i, ++written) {
    const ThreadContext::Frame& f = context->frames[i];
    // The interrupted instruction of a signal context is exact; every other frame's pc is a return
    // address.
    const bool returnAddress = f.pc != context->rip;
    WriteFrame(*context, f.pc, f.cfa, returnAddress, &frame);
    record->EmbedRecord(&frame);
  }
}

}  // namespace

void StackWalkToRecord(ThreadContext* context, records::QornLibClient* record, uintptr_t pc, i32 maxFrames) {
  // Taken before the module list is tidied, so that this step is serialised with other walks as
  // well.
  StackWalkLock lock;
  ForgetUnloadedModules();
  Walk(context, record, pc, maxFrames);
}

void StackWalkToRecordInCrash(ThreadContext* context, records::QornLibClient* record, uintptr_t pc,
                              i32 maxFrames) {
  StackWalkLock lock{StackWalkLock::CrashPath{}};
  Walk(context, record, pc, maxFrames);
}

i32 GetContextFunctionName(ThreadContext* context, char* buffer, i32 size) {
  if (buffer == nullptr || size <= 0) return 0;
  buffer[0] = 0;
  records::QornLibClient walked;
  StackWalkToRecord(context, &walked, 0, 1);
  const std::vector<internal::StackFrameView> frames =
      internal::ReadStackFrames(walked.GetTxBuffer(), walked.GetTxLength());
  if (frames.empty() || !frames[0].hasName) return 0;
  const internal::StackFrameView& f = frames[0];
  const size_t keep = f.name.size() < static_cast<size_t>(size - 1) ? f.name.size() : static_cast<size_t>(size - 1);
  std::memcpy(buffer, f.name.data(), keep);
  buffer[keep] = 0;
  if (f.hasOffset) {
    char offset[40];
    const int n = std::snprintf(offset, sizeof offset, " +%" PRId32 " (%" PRIX32 ")", f.offset, static_cast<u32>(f.offset));
    // The strict comparison keeps a byte for the NUL, and the suffix goes in whole or not at all.
    // With size 20 and a 10-character name, a 9-character suffix just fits; a longer one leaves
    // the bare name.
    if (n > 0 && static_cast<size_t>(n) < static_cast<size_t>(size) - keep) std::memcpy(buffer + keep, offset, static_cast<size_t>(n) + 1);
  }
  return 1;
}

}  // namespace lw::exchange
