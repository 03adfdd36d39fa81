// Whether a file can be trusted not to change under us: who owns it and who else could write it or
// exchange it. Used before code is loaded or started and before the files that decide trust are read.
// Thread-safe (no state).
#pragma once

#include <string>

#include "platform/status.h"
#include "platform/unique_fd.h"

namespace plat {

// Ok when the open file `fd` and every folder above its real location can be changed only by us or by
// root: each is owned by root or by our effective user; neither the file nor the folder that holds it
// is writable by its group or by others, sticky or not (whoever may add a name beside the file may put
// something of theirs where it was expected); a folder further up may be open to others only when it is
// sticky, where others cannot rename or remove what is not theirs. The error names the first file or
// folder that fails, its owner or mode, and the change that fixes it (chown root, chmod g-w, ...).
Status CheckNobodyElseCanChange(int fd);

// Opens the code file (an engine, a module) at the absolute `path` for reading, without waiting (a FIFO
// does not block), and keeps it only when it is a regular file. A symbolic link, as the last name or on
// the way, is followed only when nobody else could have made it or changed it: the link belongs to root
// or to our effective user, the folder it stands in belongs to root or to us and is writable by neither
// its group nor others (sticky or not), and every folder passed before it belongs to root or to us and
// is open to others only when it is sticky. Links are followed one at a time from the folder that holds
// them, so a chain is judged link by link; more than 40 links, and any way through /proc (where a name
// leads wherever the asking process has something open), are refused. The file itself and the folders
// of its real location are for CheckNobodyElseCanChange to judge. The error names the link, its owner or
// folder, why, and what to do; os_error ENOENT when nothing stands at a name on the way.
Status OpenCodeFile(const std::string& path, UniqueFd* out);

// Opens a file that decides trust (the machine's code-signing roots and the like) at the absolute path
// `path`, through a way nobody else can change: every folder from "/" down is opened without following
// a link (a link anywhere on the way is refused), is owned by root or by our effective user, and is
// writable by neither its group nor others, except that a folder above the file's own folder may be
// open to others when it is sticky; the file's own folder may never be written by anyone but its owner,
// sticky or not. The file is opened without following a link and without waiting (a FIFO does not
// block) and kept only when it is a regular file owned by root or by us that only its owner may write.
// The error names the file or folder, the reason and what to do; ENOENT (os_error) when the file is
// missing in a sound folder.
Status OpenTrustSettingFile(const std::string& path, UniqueFd* out);

// Opens `path` for reading without waiting (a FIFO does not block) and without following a link in its
// last component, and keeps it only when it is a regular file owned by root or by us and writable by
// nobody but its owner. The error says why the file is not used, whose it is and what to do.
Status OpenOwnerOnlyFile(const std::string& path, UniqueFd* out);

// Ok when the open file `fd` could have been written only by us or by root: a regular file owned by
// root or by our effective user and writable by nobody but its owner. `shown` names it in the error.
Status CheckOwnerOnlyFd(int fd, const std::string& shown);

// Ok when the open folder `dir` is owned by root or by our effective user and writable by neither its
// group nor others, whether or not it is sticky: nobody else can have put anything in it.
Status CheckOwnerOnlyFolder(int dir, const std::string& shown);

// The path the kernel gives for an open descriptor (its real location); empty when it has none.
std::string RealPathOf(int fd);

}  // namespace plat
