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
    Refill(data, size);
  }
  MemoryFile() : MemoryFile(nullptr, 0) {}
  ~MemoryFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  // The file holds these bytes only from now on (an entry keeps one file for every input); false when
  // they could not all be written.
  bool Refill(const u8* data, size_t size) {
    // Written over the last input's bytes and then cut to size: emptying the file first would give its
    // pages back only to take them again for every input.
    if (fd_ < 0) return false;
    size_t done = 0;
    while (done < size) {
      const ssize_t r = ::pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
      if (r <= 0) return false;
      done += static_cast<size_t>(r);
    }
    return ::ftruncate(fd_, static_cast<off_t>(size)) == 0;
  }

  bool ok() const { return fd_ >= 0; }
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_ = -1;
};

}  // namespace lw::data::fuzz_support
