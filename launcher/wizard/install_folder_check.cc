/*
 * Decides whether a folder may take an install by comparing resolved paths. InstallFolderProblem
 * passes both the folder and each forbidden place through ResolveFolder, so links and ".." cannot
 * make one place look like two, and FolderIsInside then compares by name. The first match supplies
 * the message, and the kit's folder is tried before the drives.
 */
#include "launcher/wizard/install_folder_check.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

namespace lw::launcher {
namespace {

std::string CurrentFolder() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string("/");
}

// Applies the names of `rest` ("a/./b/../c") to the absolute folder `base`, without touching the disk.
std::string Append(std::string base, const std::string& rest) {
  size_t start = 0;
  while (start <= rest.size()) {
    size_t slash = rest.find('/', start);
    std::string part = rest.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part == "..") {
      size_t cut = base.rfind('/');
      // The parent of "/a" and of "/" is "/", so ".." never climbs above the root.
      base = cut == 0 || cut == std::string::npos ? std::string("/") : base.substr(0, cut);
    } else if (!part.empty() && part != ".") {
      base += (base == "/" ? "" : "/") + part;
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return base;
}

}  // namespace

std::string ResolveFolder(const std::string& path) {
  if (path.empty()) return {};
  std::string full = path[0] == '/' ? path : CurrentFolder() + "/" + path;
  // The longest leading part that exists is resolved by the kernel (links included); the rest, which
  // an install would create, is applied by name.
  std::string head = full, tail;
  // Each failed round moves the last name from head to tail. With only /opt present,
  // "/opt/new/Pos" becomes "/opt/new" and "Pos", then "/opt" and "new/Pos", which Append joins
  // again.
  for (;;) {
    char buf[PATH_MAX];
    if (::realpath(head.c_str(), buf) != nullptr) return Append(buf, tail);
    size_t cut = head.find_last_of('/');
    if (cut == std::string::npos || head == "/") return Append("/", full);
    tail = head.substr(cut + 1) + (tail.empty() ? "" : "/" + tail);
    head = cut == 0 ? std::string("/") : head.substr(0, cut);
  }
}

bool FolderIsInside(const std::string& folder, const std::string& outer) {
  if (outer.empty() || folder.size() < outer.size() || folder.compare(0, outer.size(), outer) != 0) return false;
  // A root of "/" ends in the slash itself, so the test of the next character would wrongly reject
  // "/opt", where that character is 'o'.
  return folder.size() == outer.size() || outer == "/" || folder[outer.size()] == '/';
}

std::string InstallFolderProblem(const std::string& folder, const std::vector<std::string>& removable_roots,
                                 const std::string& kit_folder) {
  const std::string f = ResolveFolder(folder);
  if (f.empty()) return "no folder is named";
  if (!kit_folder.empty() && FolderIsInside(f, ResolveFolder(kit_folder)))
    return f + " is inside the kit's folder " + kit_folder;
  for (const std::string& root : removable_roots) {
    if (FolderIsInside(f, ResolveFolder(root))) return f + " is on a removable drive (" + root + ")";
  }
  return {};
}

}  // namespace lw::launcher
