// The runtime folder: where this user's processes meet through sockets (pipes in its "pipe" folder) and
// spool files. Only a folder that is ours, has no rights for others and is no link is trusted: another
// local user must not be able to plant a socket or file there.
//
// Default: "tavelin" in $XDG_RUNTIME_DIR, else "tavelin-<uid>" in the temporary folder ($TMPDIR or /tmp).
// A program (or a test) may set another folder, and a group that shares it (then 0770).
//
// Thread-safe: the settings are read and written under a lock.
#pragma once

#include <string>

#include "platform/status.h"

namespace plat {

// The folder now in force (the setting, else the default).
std::string RuntimeFolder();
// Replaces the folder; an empty text restores the default.
void SetRuntimeFolder(const std::string& folder);
// The group that shares the folder, or -1 (the default) when only this user does.
int RuntimeGroup();
void SetRuntimeGroup(int gid);

// RuntimeFolder() + "/pipe": where pipe servers listen.
std::string PipeFolder();

// Whether `path` is a folder we may trust: a directory (not a link to one), owned by this user, with no
// rights for others; with a runtime group, group rights are allowed when the folder belongs to that group.
Status CheckPrivateFolder(const std::string& path);
// Makes the folder when missing (0700, or 0770 for the runtime group), then checks it as above.
Status MakePrivateFolder(const std::string& path);

}  // namespace plat
