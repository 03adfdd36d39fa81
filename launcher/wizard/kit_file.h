// "TavelinInstall.txt", the settings file of an install kit on removable media. One reader serves the
// finder and the installer.
#pragma once

#include <string>
#include <string_view>

#include "platform/types.h"

namespace lw::launcher {

struct KitFile {
  std::string name;         // "name" or "description", the later wins
  std::string key_path;     // "key": the drive root, '/', the value (one leading '\' or '/' dropped)
  std::string kit_path;     // "kit": likewise
  std::string output_path;  // "outputpath"
};

// Lines: trailing white space dropped; empty lines and lines starting with ';' skipped. The key ends at
// the first blank, tab, '=' or ':'; then come blanks, at most one '=' or ':', and blanks; the value is
// trimmed. Keys without regard to case.
KitFile ParseKitFile(std::string_view text, const std::string& drive_root);

inline constexpr size_t kMaxKitFileSize = 64 * 1024;
inline constexpr const char* kKitFileName = "TavelinInstall.txt";

enum class KitRead {
  kRead,       // *text holds the file
  kNone,       // no file, or not one we read (a link, not a regular file, too large, not readable)
  kReadError,  // the file opened but reading it failed: try again later
};

// Reads `drive_root`/TavelinInstall.txt: a regular file of at most 64 KiB, never through a link.
// `error` (when given) gets the reason of a kNone or kReadError as an errno value.
KitRead ReadKitFile(const std::string& drive_root, std::string* text, int* error = nullptr);

}  // namespace lw::launcher
