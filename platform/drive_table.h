// Drives as the installer sees them: a drive root is a mount point of the kernel mount table; it is
// removable when its block device's disk says so in sysfs or sits on a USB bus. Both sources are
// paths (settings), so tests point them at fakes. Thread-safe: every call reads the sources afresh.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace plat {

struct MountEntry {
  u32 major = 0;
  u32 minor = 0;
  std::string mount_point;  // octal escapes (\040 ...) decoded
};

// Reads a mountinfo text (the format of /proc/self/mountinfo); lines that cannot be read are skipped.
// At most `max_entries` entries are kept.
std::vector<MountEntry> ParseMountInfo(std::string_view text, size_t max_entries = 4096);

enum class DriveType { kNotPresent, kRemovable, kOther };

class DriveTable {
 public:
  DriveTable(std::string mountinfo_file, std::string sys_block_dir);

  // Mount points of removable drives, in mount-table order (no repeats).
  std::vector<std::string> RemovableRoots() const;
  // What `root` is now: removable, another drive, or no longer a mount point.
  DriveType TypeOf(const std::string& root) const;

 private:
  std::vector<MountEntry> Mounts() const;
  // "major:minor" of every removable block device.
  std::set<std::string> RemovableDevices() const;

  std::string mountinfo_file_;
  std::string sys_block_dir_;
};

}  // namespace plat
