// Unpacking the maker's kit into the install folder. The kit comes from the network (or a USB stick), so
// every entry name and size is outside input: nothing is written outside the install folder, no link is
// followed or made, and a damaged entry is reported instead of being counted as installed.
#pragma once

#include <functional>
#include <string>

#include "platform/types.h"

namespace plat {
class HeldFolder;
}

namespace lw::launcher {

inline constexpr i32 kMaxKitEntries = 300000;
inline constexpr u64 kMaxKitBytes = u64{4} << 30;  // declared sizes of all entries together
inline constexpr size_t kMaxKitNameBytes = 512;    // a name this long or longer is refused

struct KitUnpackHooks {
  std::function<void(const std::string& line)> trace;
  // An issue line for the page (HTML text, names already escaped).
  std::function<void(const std::string& html)> issue;
  // Each entry written, by its name below the install folder ("/"-separated).
  std::function<void(const std::string& name)> written;
  // Free bytes below the install folder; empty: asked of the file system.
  std::function<u64()> free_bytes;
};

// Writes the entries of the archive below `install_folder` (which must exist). Returns the number of
// entries written (files and folders); 0 when the archive cannot be read or is refused whole (its
// declared sizes exceed the size limit or the free space). Entries that are refused, damaged or cannot
// be written are traced and reported as issues, and not counted.
// The install folder is used only when nobody but root or this user may write it (as every folder made
// or entered below it); each file goes in as a new file renamed over its name.
i32 UnpackKit(const std::string& archive_path, const std::string& install_folder, const KitUnpackHooks& hooks);
// The same with the archive `archive_leaf` of the held `archive_folder` and the held install folder.
i32 UnpackKit(const plat::HeldFolder& archive_folder, const std::string& archive_leaf, const plat::HeldFolder& install,
              const KitUnpackHooks& hooks);
// The same with the open archive `archive_fd`, named `archive_path` in messages.
i32 UnpackKit(int archive_fd, const std::string& archive_path, const plat::HeldFolder& install,
              const KitUnpackHooks& hooks);

}  // namespace lw::launcher
