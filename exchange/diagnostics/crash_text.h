// The text routines of the crash diagnostics: the call stack of a thread context, its register lines
// and a hex dump of memory. Each writes through a TextSink with fixed buffers (no allocation, no lock),
// so the crash handler can call them from a signal handler and the ring dump into a stdio stream.
// Pointers and registers print as 16 upper-case hex digits without "0x".
#pragma once

#include "exchange/diagnostics/text_sink.h"
#include "exchange/diagnostics/thread_context.h"
#include "platform/types.h"

namespace lw::exchange {

// "\n##Call Stack:\nAddress   Frame     Logical addr  Module\n", one line per frame
// "<pc>  <frame>  SSSS:OOOOOOOO <module>" (or "UNKNOWN MODULE" with 0000:00000000), then "\n".
// Frames are the unwound ones (frame = canonical frame address); a context without them falls back to
// the frame-pointer chain from rbp, which stops at a frame that is misaligned, not ascending or outside
// the thread's stack.
void WriteCallStack(const TextSink& sink, const ThreadContext* context);

// The three register lines (the third repeats EFlags and Esp) and a fourth with R8..R15. Nothing for a
// null context.
void WriteRegisterLines(const TextSink& sink, const ThreadContext* context);

// The register lines, then the call stack. Nothing for a null context.
void WriteContextRegisters(const TextSink& sink, const ThreadContext* context);

// Lines of up to 16 bytes: "%8.8x: " with the address, four groups " " + up to four "%2.2x", a space and
// the bytes as characters ('.' when not printable). Nothing for 0 bytes, a range that wraps or one that
// is not readable in full.
void HexDump(const TextSink& sink, const void* data, i32 length);

}  // namespace lw::exchange
