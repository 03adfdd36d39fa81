// For fuzz entries: bytes in an anonymous in-memory file, reachable by a path, so that the file readers
// meet them exactly as they would meet a file on disk (and nothing is left behind).
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "platform/types.h"

namespace lw::data::fuzz_support {

class MemoryFile {
 public:
  MemoryFile(const u8* data, size_t size) {
    fd_ = ::memfd_create("lw-fuzz", MFD_CLOEXEC);
    size_t done = 0;
    while (fd_ >= 0 && done < size) {
      const ssize_t r = ::write(fd_, data + done, size - done);
      if (r <= 0) break;
      done += static_cast<size_t>(r);
    }
  }
  ~MemoryFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  bool ok() const { return fd_ >= 0; }
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_ = -1;
};

}  // namespace lw::data::fuzz_support
