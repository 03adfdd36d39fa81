/*
 * Turns a captured thread context or a range of memory into crash report text. Each line is put
 * together in a LineBuilder and flushed to the caller's TextSink, so the sink decides where the
 * text goes. A call stack comes from the frames already unwound in the context or, without them,
 * from following saved frame pointers. Those pointers and the dumped bytes are read through
 * ReadOwnMemory, so an address that cannot be read ends the output instead of being dereferenced.
 */
#include "exchange/diagnostics/crash_text.h"

#include "exchange/diagnostics/logical_address.h"
#include "exchange/diagnostics/memory_probe.h"

namespace lw::exchange {

namespace {

// A frame chain longer than this is not followed further (a corrupt chain that still ascends).
constexpr u32 kMaxChainFrames = 1024;

void WriteFrameLine(const TextSink& sink, uintptr_t pc, uintptr_t frame) {
  LineBuilder line;
  char module[kModulePathSize];
  u32 section = 0;
  uintptr_t offset = 0;
  line.Ptr(pc).Str("  ").Ptr(frame).Str("  ");
  if (GetLogicalAddress(pc, module, sizeof module, &section, &offset)) {
    line.Hex(section, 4, true).Char(':').Hex(offset, 8, true).Char(' ').Str(module);
  } else {
    line.Str("0000:00000000 UNKNOWN MODULE");
  }
  line.Char('\n');
  line.FlushTo(sink);
}

void WriteFramePointerChain(const TextSink& sink, const ThreadContext& c) {
  uintptr_t pc = c.rip;
  uintptr_t frame = c.rbp;
  // The line is written before the frame is checked, so a bad rbp still yields one line with rip.
  for (u32 n = 0; frame != 0 && n < kMaxChainFrames; ++n) {
    WriteFrameLine(sink, pc, frame);
    uintptr_t words[2];  // saved frame pointer, return address
    // A stackLow of 0 means the bounds are unknown and nothing is read. Both words must fit: with
    // stackHigh at 0x8000 the last frame accepted is 0x7FF0.
    if (c.stackLow == 0 || frame < c.stackLow || frame > c.stackHigh - sizeof words) break;
    if (!ReadOwnMemory(frame, words, sizeof words)) break;
    const uintptr_t next = words[0];
    pc = words[1];
    // Requiring a higher address each time rules out loops, and a saved pointer of 0 ends the
    // chain here as well.
    if (next % sizeof(uintptr_t) != 0 || next <= frame || next > c.stackHigh - sizeof words) break;
    frame = next;
  }
}

}  // namespace

void WriteCallStack(const TextSink& sink, const ThreadContext* context) {
  sink.Write("\n##Call Stack:\nAddress   Frame     Logical addr  Module\n");
  // A null context still gets the heading and the closing blank line.
  if (context != nullptr) {
    if (context->frameCount > 0) {
      for (u32 i = 0; i < context->frameCount && i < ThreadContext::kMaxFrames; ++i) {
        WriteFrameLine(sink, context->frames[i].pc, context->frames[i].cfa);
      }
    } else {
      WriteFramePointerChain(sink, *context);
    }
  }
  sink.Write("\n");
}

void WriteRegisterLines(const TextSink& sink, const ThreadContext* c) {
  if (c == nullptr) return;
  LineBuilder line;
  // Segment bases are not registers of this machine; ds and es are always 0 here.
  line.Str("SegGs=").Ptr(c->gs).Str(" SegFs=").Ptr(c->fs).Str(" SegEs=").Ptr(0).Str(" SegDs=").Ptr(0);
  line.Str(" Esp=").Ptr(c->rsp).Char('\n');
  line.Str("Edi=").Ptr(c->rdi).Str(" Esi=").Ptr(c->rsi).Str(" Ebx=").Ptr(c->rbx).Str(" Ecx=").Ptr(c->rcx);
  line.Str(" Eax=").Ptr(c->rax).Str(" Edx=").Ptr(c->rdx).Char('\n');
  line.FlushTo(sink);
  line.Str("SegSs=").Ptr(c->ss).Str(" SegCs=").Ptr(c->cs).Str(" EFlags=").Ptr(c->eflags);
  line.Str(" Ebp=").Ptr(c->rbp).Str(" Eip=").Ptr(c->rip).Str(" Esp=").Ptr(c->rsp);
  line.Str(" EFlags=").Ptr(c->eflags).Char('\n');
  line.Str("R8=").Ptr(c->r8).Str(" R9=").Ptr(c->r9).Str(" R10=").Ptr(c->r10).Str(" R11=").Ptr(c->r11);
  line.Str(" R12=").Ptr(c->r12).Str(" R13=").Ptr(c->r13).Str(" R14=").Ptr(c->r14).Str(" R15=").Ptr(c->r15);
  line.Char('\n');
  line.FlushTo(sink);
}

void WriteContextRegisters(const TextSink& sink, const ThreadContext* c) {
  if (c == nullptr) return;
  WriteRegisterLines(sink, c);
  WriteCallStack(sink, c);
}

void HexDump(const TextSink& sink, const void* data, i32 length) {
  if (length <= 0) return;
  const auto start = reinterpret_cast<uintptr_t>(data);
  // The whole range is checked first, so a partly readable one writes nothing. The read for each
  // line can still fail later, which leaves the lines already written.
  if (!IsReadableRange(start, static_cast<size_t>(length))) return;
  LineBuilder line;
  for (i32 at = 0; at < length; at += 16) {
    u8 bytes[16];
    const i32 n = length - at < 16 ? length - at : 16;
    if (!ReadOwnMemory(start + static_cast<uintptr_t>(at), bytes, static_cast<size_t>(n))) return;
    line.Hex(start + static_cast<uintptr_t>(at), 8, false).Str(": ");
    for (i32 g = 0; g < 4; ++g) {
      line.Char(' ');
      // A short last line is not padded, but its four group spaces stay: one byte 0x51 gives "
      // 51", three spaces, then the separator and "Q".
      for (i32 k = g * 4; k < g * 4 + 4 && k < n; ++k) line.Hex(bytes[k], 2, false);
    }
    line.Char(' ');
    for (i32 k = 0; k < n; ++k) line.Char(bytes[k] >= 0x20 && bytes[k] < 0x7F ? static_cast<char>(bytes[k]) : '.');
    line.Char('\n');
    line.FlushTo(sink);
  }
}

}  // namespace lw::exchange
