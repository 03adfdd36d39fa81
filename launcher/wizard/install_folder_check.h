// Where an install may go, and where the program an install leaves to start may stand: never on a
// removable drive and never inside the folder of the kit or stick it came from, so that nothing a
// stick carries (a settings file, an engine, a launcher beside them) becomes the installed lane.
// Thread-safe (no state).
#pragma once

#include <string>
#include <vector>

namespace lw::launcher {

// `path` made absolute (against the current folder), with the links of the part that exists resolved
// and "." and ".." of the rest applied; no trailing '/' (except for "/"). Empty for an empty path.
std::string ResolveFolder(const std::string& path);

// Whether the resolved folder `folder` is `outer` or lies below it (whole names only: "/a/bc" is not
// inside "/a/b").
bool FolderIsInside(const std::string& folder, const std::string& outer);

// Why `folder` may not be an install folder: it is on one of `removable_roots` (mount points of
// removable drives) or inside `kit_folder` (when not empty). Empty when it may.
std::string InstallFolderProblem(const std::string& folder, const std::vector<std::string>& removable_roots,
                                 const std::string& kit_folder);

}  // namespace lw::launcher
