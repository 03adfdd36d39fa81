// Fresh namespaces for tests, as root or not. Root makes them directly; any other user makes them inside
// a user namespace of its own in which it is mapped to root (which the kernel allows unprivileged users),
// so that network, mount and host-name tests run for every user instead of skipping.
#pragma once

#include <string>
#include <vector>

namespace plat::test_support {

// Moves the calling process into new namespaces (`clone_flags`: CLONE_NEWNET, CLONE_NEWNS ...), inside a
// new user namespace with the caller mapped to root when it is not root. For a forked child or a helper
// program (it changes the whole process). 0, or the errno of the step the kernel refused.
int UnshareWithMappedRoot(int clone_flags);

// For a test that must use root's own runtime folder (/run/tavelin, what root's members meet in when no
// private XDG_RUNTIME_DIR is set): moves the calling process (root only) into a mount namespace of its
// own with an empty /run, so that the folder it makes there is its own and goes with it, and a real
// exchange of the machine is neither met nor disturbed. 0, or the errno of the step refused.
int PrivateRunFolderForRoot();

// The start of an unshare(1) command line for the namespaces named by `options` ("--net", "--mount" ...),
// with "--map-root-user" added when the caller is not root. There, whatever the real root owns shows as
// another user's, so a program whose trust checks look at owners (the launcher and its modules) would
// refuse its own files: when the caller is not root and `owned` names files, the command goes on
// through lw-owned-root in a mount namespace of its own, which gives it a root where those files, the
// folders above them and the temporary folder are the namespace's root's (owned_root.h). What follows
// the returned words is the command to run in there.
std::vector<std::string> UnshareCommand(const std::vector<std::string>& options,
                                        const std::vector<std::string>& owned = {});

// Why such namespaces cannot be made here (tried once, in a child); empty when they can.
std::string NamespaceRefusal(const std::vector<std::string>& options);

}  // namespace plat::test_support
