/*
 * Copies this process's own memory through the kernel, so a bad address comes back as false rather
 * than a fault. The range check is built on that copy and probes single bytes.
 */
#include "exchange/diagnostics/memory_probe.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

namespace lw::exchange {

bool ReadOwnMemory(uintptr_t address, void* out, size_t n) {
  if (n == 0) return true;
  uintptr_t end = 0;
  if (__builtin_add_overflow(address, n, &end)) return false;
  auto* dst = static_cast<char*>(out);
  while (n > 0) {
    iovec local{dst, n};
    iovec remote{reinterpret_cast<void*>(address), n};
    ssize_t got = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
    if (got < 0 && errno == EINTR) continue;
    // A short count is no failure: the loop resumes at the first byte not copied, and an
    // unreadable one then ends it here.
    if (got <= 0) return false;
    dst += got;
    address += static_cast<uintptr_t>(got);
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool IsReadableRange(uintptr_t address, size_t n) {
  if (n == 0) return false;
  uintptr_t end = 0;
  if (__builtin_add_overflow(address, n, &end)) return false;
  // One byte of every page tells: readability is a property of whole pages.
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  char byte;
  for (uintptr_t p = address; p < end; p = (p | (page - 1)) + 1) {
    if (!ReadOwnMemory(p, &byte, 1)) return false;
    // On the topmost page the step would wrap p to 0 and restart the loop.
    if ((p | (page - 1)) == UINTPTR_MAX) break;
  }
  return ReadOwnMemory(end - 1, &byte, 1);
}

}  // namespace lw::exchange
