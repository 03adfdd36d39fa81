// A root of the namespace's own, for tests that run in a user namespace an unprivileged user made.
// There the user is mapped to root, but whatever the real root owns ("/", /tmp, /usr, the build tree)
// shows as owned by the overflow user, and the program's trust checks rightly refuse a module, a program
// or a lane folder below such a folder: the test would fail there although it passes as root.
// EnterOwnedRoot gives the process a new root on a tmpfs the namespace's root owns, in which every path
// stays what it was: each entry of the old root appears at its old path (bind-mounted, so what is
// written there is shared with the world outside), except that
//  - the folders above each owned file, the temporary folder and the folders above it are made anew
//    (owned by the namespace's root, with the mode of the original) and hold the entries of the
//    original, bind-mounted one by one;
//  - each owned file is a copy the namespace's root owns.
// What a test makes in the temporary folder itself after the switch lives in the tmpfs and goes with
// the namespace. Not thread-safe: for a process about to run a program (it changes the whole process).
#pragma once

#include <string>
#include <vector>

namespace plat::test_support {

// Needs a mount namespace of the caller's own and the rights of its root (CLONE_NEWUSER|CLONE_NEWNS
// with the caller mapped to root). `owned` are absolute paths of regular files; `temp_folder` is
// absolute (usually TMPDIR, or /tmp). Afterwards the working folder is "/". Returns "" on success,
// otherwise what failed (the process's mounts may then be half made: it should end).
std::string EnterOwnedRoot(const std::vector<std::string>& owned, const std::string& temp_folder);

// `program` and every module ("*.so") beside it: what a program of this build loads as its own.
std::vector<std::string> ProgramAndModules(const std::string& program);

// The folder for temporary files: TMPDIR when it names an absolute path, else /tmp.
std::string TempFolder();

}  // namespace plat::test_support
