// For tests of writes into a folder another user holds: that user's process swapping a sub-folder for a
// link, as fast as it can, while the code under test walks the folder.
#pragma once

#include <sys/types.h>

#include <string>

namespace plat::test_support {

// Forks a child that becomes `uid` (group `uid` too, no supplementary groups) and dies with its parent.
// It makes `folder`/sub (mode `sub_mode`) and `folder`/link (a symbolic link to `target`), then swaps the
// two under the name "sub" for ever (through `folder`/aside). Returns the child's pid (the caller kills and
// reaps it), or -1. Needs root.
pid_t StartSubFolderSwapper(uid_t uid, const std::string& folder, const std::string& target, mode_t sub_mode);

}  // namespace plat::test_support
