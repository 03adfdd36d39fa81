/*
 * Asks the kernel for an open descriptor's file system id and device number, and reduces them to
 * one 32-bit value.
 */
#include "exchange/machine/volume_serial.h"

#include <sys/stat.h>
#include <sys/statfs.h>

#include <cstring>

namespace lw::exchange {

namespace internal {

u32 FoldVolumeSerial(i32 fsid0, i32 fsid1, u64 device) {
  if (fsid0 != 0 || fsid1 != 0) return static_cast<u32>(fsid0) ^ static_cast<u32>(fsid1);
  return static_cast<u32>(device) ^ static_cast<u32>(device >> 32);
}

}  // namespace internal

bool VolumeSerialOfFd(int fd, u32* serial) {
  struct statfs fs {};
  struct stat st {};
  if (::fstatfs(fd, &fs) != 0 || ::fstat(fd, &st) != 0) return false;
  i32 words[2];
  static_assert(sizeof(fs.f_fsid) == sizeof words);
  // Copied as raw bytes because the members of fsid_t have no portable names; the assertion above
  // guards the size.
  std::memcpy(words, &fs.f_fsid, sizeof words);
  *serial = internal::FoldVolumeSerial(words[0], words[1], static_cast<u64>(st.st_dev));
  return true;
}

}  // namespace lw::exchange
