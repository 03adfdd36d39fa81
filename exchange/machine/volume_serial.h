// The volume serial number of a file's file system, as the identity and the file facts use it: the
// file system id of statfs folded to 32 bits (stable across reboots for disk file systems), or the
// device number folded the same way when the file system reports no id. Thread-safe.
#pragma once

#include "platform/types.h"

namespace lw::exchange {

// The serial of the file system that holds the open descriptor; false when it cannot be asked.
bool VolumeSerialOfFd(int fd, u32* serial);

namespace internal {
// The folding rule: fsid words XORed; when both are 0, the device number's halves XORed.
u32 FoldVolumeSerial(i32 fsid0, i32 fsid1, u64 device);
}  // namespace internal

}  // namespace lw::exchange
