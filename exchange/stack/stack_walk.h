// Stacks as records: one "STAC" record per frame of a thread context, embedded first frame first into
// an "ARAY" record, with names from the modules' symbol tables.
//
// "STAC" fields, in this order:
//   110 "PC"            64-bit  the frame's code address
//   111                 64-bit  the frame's canonical frame address (stack pointer of its caller)
//   115 "FuncName"      text    undecorated name, when one was found
//   118 "FuncNameFull"  text    the symbol as the module's table spells it, when one was found
//   116 "FuncOffset"    32-bit  PC minus the symbol's address (the whole PC when there is no symbol)
//   118 "Beyond"        32-bit  1 when the code address lies at or past the symbol's end
//   117 "FuncSize"      32-bit  the symbol's size, 0 without one
//   121-124 "Param1-4"  32-bit  low halves of the four stack words at the frame address; x86-64 passes
//                               arguments in registers, so these are stack contents, not arguments
// For return addresses the symbol is looked up at PC - 1, so that a call that ends a function (one that
// does not return) is still named after its caller.
#pragma once

#include "exchange/diagnostics/thread_context.h"
#include "platform/types.h"

namespace lw::records {
class QornLibClient;
}

namespace lw::exchange {

// Walks `context` (its frames as the unwinder recorded them) into a new "ARAY" record of `record`:
// from the frame of `pc` (0: the first frame), at most maxFrames frames (0 or less: one). At least one
// frame is always written. Serialised with every other walk of the process; waits for the lock as long
// as it takes.
void StackWalkToRecord(ThreadContext* context, records::QornLibClient* record, uintptr_t pc, i32 maxFrames);

// The same for a crash handler: waits at most StackWalkLock::kCrashWaitMs for the lock (not at all
// when the crashed thread holds it) and then walks anyway; never asks the dynamic loader anything.
void StackWalkToRecordInCrash(ThreadContext* context, records::QornLibClient* record, uintptr_t pc,
                              i32 maxFrames);

// The name of the function `context` is in, with " +offset (OFFSET)" when it fits, into buffer[0..size).
// 1 when a name was found, 0 otherwise (buffer then empty).
i32 GetContextFunctionName(ThreadContext* context, char* buffer, i32 size);

}  // namespace lw::exchange
