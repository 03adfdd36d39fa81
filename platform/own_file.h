// Opening the files we create or write by name, so that nobody else can redirect or stall the write.
//
// Whatever stands under a name may have been planted by another local user: a link to a file of ours
// elsewhere, a FIFO that blocks the open for ever, a folder, a hard link to someone else's file. A file is
// therefore opened without following a link in its last component and without waiting (O_NONBLOCK), and
// kept only when the open descriptor shows a regular file, owned by this user (or shared through the
// agreed group), with a single name. Only then is it emptied (never by O_TRUNC, which would cut whatever
// was opened). New files get the asked mode exactly (0600 unless a group shares them), whatever the umask.
//
// Folders we adopt (make when missing, or accept as they stand) must be real folders, ours, with no
// rights for others (group rights only for the agreed group).
//
// Thread-safe: no state.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/status.h"
#include "platform/unique_fd.h"

namespace plat {

enum class OwnFileOpen {
  kAppend,          // append, making the file when missing
  kAppendExisting,  // append to a file that exists already (ENOENT otherwise)
  kReplace,         // make, or empty an existing file once it is checked
  kCreateNew,       // make a new file; an existing name is an error (EEXIST)
  kUpdate,          // read and write an existing file as it stands
  kUpdateOrCreate,  // read and write, making the file when missing
};

struct OwnFileOptions {
  // Permission bits of a new file; with group rights, `group` is given to it.
  mode_t mode = 0600;
  // The group that shares the file, or -1. With a group, an existing file of another user of that group
  // (and no rights for others) is accepted too.
  int group = -1;
  // Reading as well as writing (the append and replace modes open write-only otherwise).
  bool read = false;
  // The name messages give the file (its full path when `dirfd` is a folder); empty: `name`.
  std::string shown_as;
};

// Opens `name` relative to the folder `dirfd` (AT_FDCWD: the current folder, or an absolute name). The
// descriptor is blocking again when returned. The error names the file and says what stood there; for
// a file of another user, whose it is and what to do.
Status OpenOwnFile(int dirfd, const std::string& name, OwnFileOpen how, UniqueFd* out,
                   const OwnFileOptions& options = OwnFileOptions());
inline Status OpenOwnFile(const std::string& path, OwnFileOpen how, UniqueFd* out,
                          const OwnFileOptions& options = OwnFileOptions()) {
  return OpenOwnFile(-100 /* AT_FDCWD */, path, how, out, options);
}

// Whether the open folder `fd` may be adopted: a folder owned by this user with no rights for others;
// group rights only when `group` >= 0 and the folder belongs to it. `what` names it in the error (with,
// for a folder of another user, whose it is and what to do).
Status CheckOwnFolder(int fd, const std::string& what, int group = -1);

// Opens the folder `name` under `dirfd` (AT_FDCWD or absolute as above) without following a link,
// making it first when missing and `make` is set (0700, or 0770 with `group`), and checks it as above.
// A folder of someone else, a link or a file at the name is refused, never adopted.
// `shown_as` names it in messages (empty: `name`).
Status OpenOwnFolder(int dirfd, const std::string& name, bool make, UniqueFd* out, int group = -1,
                     const std::string& shown_as = std::string());

// A short description of a file type for messages: "a link", "a pipe", "a folder", ...
const char* FileKindName(mode_t mode);

}  // namespace plat
