// Reading this process's memory without risking a fault: every read goes through process_vm_readv on
// our own pid, which reports an unmapped or unreadable page as EFAULT instead of raising a signal.
// Usable from a signal handler; allocates nothing.
#pragma once

#include "platform/types.h"

namespace lw::exchange {

// Copies n bytes from address into out; false (out partly written) when any byte is unreadable.
bool ReadOwnMemory(uintptr_t address, void* out, size_t n);

// True when [address, address + n) can be read in full; n == 0 and ranges that wrap give false.
bool IsReadableRange(uintptr_t address, size_t n);

}  // namespace lw::exchange
