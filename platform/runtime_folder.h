// The runtime folder: where this user's processes meet through sockets (pipes in its "pipe" folder) and
// spool files. Only a folder that is ours, has no rights for others and is no link is trusted: another
// local user must not be able to plant a socket or file there, nor move the folder away.
//
// Default: "tavelin" in $XDG_RUNTIME_DIR when that folder is ours and private (one that is set but not
// used is said once on standard error, with why). Else root's is
// /run/tavelin (never in the shared temporary folder, where anyone may take a name first); another
// user's is "tavelin" in /run/user/<uid> when the system made that folder for them, else
// "tavelin-<uid>" in the temporary folder ($TMPDIR or /tmp), unless someone else took that name: then
// ".tavelin-run" in the user's home folder (from the system's user list, so every process of the user
// agrees), with a message naming the taken folder, its owner and what to do. That folder is made as soon
// as a process chooses it, and once it stands it is chosen before the shared name: the choice holds
// even when the squatter removes its folder later, so the user's processes are never split between the
// two. When that folder cannot be made (a home of root the user may not write, a missing home, none in
// the user list), the runtime folder stays the taken shared name, which every open refuses, and the
// message says what to do (remove the taken folder, have root make the home folder, or set
// XDG_RUNTIME_DIR): no process settles where a later one, finding the name free, would not look. A
// process that joins the user's other processes (the exchange) settles the folder first
// (SettleRuntimeFolder) and does not join when it cannot. A program (or a test) may set another folder,
// and a group that shares it (then 0770).
//
// The way to the folder is checked as well: every folder on it, from the root down, belongs to root or
// to us, and one that others may write is sticky with the next folder ours (or its owner's), so nobody
// else can rename a folder on the way. A name someone else made first is refused, never adopted. The
// folder and its sub-folders are used through the descriptors opened during the check (openat and the
// like), so a folder swapped in after the check is never used.
//
// Thread-safe: the settings are read and written under a lock.
#pragma once

#include <string>

#include "platform/status.h"
#include "platform/unique_fd.h"

namespace plat {

// Root's runtime folder when no private XDG_RUNTIME_DIR is set.
inline constexpr const char kRootRuntimeFolder[] = "/run/tavelin";
// The folder in the user's home where the user's processes meet when the default name in the shared
// temporary folder was taken by someone else.
inline constexpr const char kHomeRuntimeFolderName[] = ".tavelin-run";

// The folder now in force (the setting, else the default).
std::string RuntimeFolder();
// Replaces the folder; an empty text restores the default.
void SetRuntimeFolder(const std::string& folder);
// The group that shares the folder, or -1 (the default) when only this user does.
int RuntimeGroup();
void SetRuntimeGroup(int gid);

// RuntimeFolder() + "/pipe": where pipe servers listen.
std::string PipeFolder();

// Opens the absolute folder `path` through a checked way (see above): a directory (not a link to one),
// owned by this user, with no rights for others (group rights when it belongs to the runtime group). With
// `make`, its last component is made when missing (0700, or 0770 for the runtime group).
Status OpenCheckedFolder(const std::string& path, bool make, UniqueFd* out);

// The runtime folder, and its sub-folder `name` ("exchange", "pipe"), opened as above; made when missing
// with `make`.
Status OpenRuntimeFolder(bool make, UniqueFd* out);
Status OpenRuntimeSubFolder(const char* name, bool make, UniqueFd* out);

// For a process about to join this user's other processes (the exchange): ok when the runtime folder
// is settled, the one every process of the user finds. The user's name in the shared temporary folder,
// which anyone may take while it is missing, is made now; a folder nobody else can make may still be
// missing. Otherwise the refusal, said on standard error with the way out: the process must not join
// elsewhere, where a later process of the user (once the name is given back) would not look.
Status SettleRuntimeFolder();

// Whether `path` is a folder we may trust (OpenCheckedFolder without making it).
Status CheckPrivateFolder(const std::string& path);
// Makes the folder when missing, then checks it as above.
Status MakePrivateFolder(const std::string& path);

}  // namespace plat
