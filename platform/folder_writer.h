// Writing into a folder, the one way: the folder is opened once without following a link, kept only
// when nobody but root or this user can put anything in it, and everything below it is reached through
// its descriptor. Sub-folders are made with an explicit mode and entered without following a link;
// every file is written as a new temporary beside its name (its mode set before any byte) and renamed
// into place, so no existing link, hard link, FIFO or file of someone else is ever opened for writing.
// Reading a file from such a folder takes it only when it is a regular file that nobody but root or this
// user could have written, and never waits on a FIFO.
//
// Thread-compatible: one HeldFolder may be used from several threads for reads and for writes of
// different names.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/status.h"
#include "platform/unique_fd.h"

namespace plat {

// The mode of the folders this facility makes: never writable by anyone but their owner.
inline constexpr mode_t kMadeFolderMode = 0755;

// Ok when the open folder `dir` belongs to root or to our effective user and neither its group nor
// others may write it (sticky or not). The error names the folder (`shown`) and its owner.
Status CheckHeldFolder(int dir, const std::string& shown);

// Ok when the open file `fd` is a regular file that belongs to root or to our effective user and that
// neither its group nor others may write. The error names it (`shown`) and its owner.
Status CheckHeldFile(int fd, const std::string& shown);

// "user alice (1000)": who owns a file, for messages.
std::string OwnerText(uid_t uid);

// What the user does about the folder `shown` that another user holds where one of root or of this user
// belongs: only root can take it from them ("have root remove ... or give it to ... (chown)").
std::string TakeFolderBackText(const std::string& shown);

// The argument of chmod that takes away the write rights `mode` gives others: "g-w" when only its group
// may write, "o-w" when only others may, else "go-w".
const char* OthersWriteBits(mode_t mode);

// What the user does about the file or folder `shown` that others may write (`mode`): "make it writable
// by its owner only (chmod g-w FOLDER)".
std::string OwnerOnlyWriteText(const std::string& shown, mode_t mode);

class NewFile;

class HeldFolder {
 public:
  HeldFolder() = default;
  HeldFolder(HeldFolder&&) = default;
  HeldFolder& operator=(HeldFolder&&) = default;

  // Opens the folder `path` (its last part never through a link) and keeps it when CheckHeldFolder
  // passes. The way to it is walked one name at a time, and every folder on it must be one where only
  // root or this user choose what a name leads to: theirs, and writable by others only when sticky (then
  // the name itself, or a link on the way, is root's or ours). With `make`, missing folders along the
  // path are made with kMadeFolderMode.
  static Status Open(const std::string& path, bool make, HeldFolder* out);
  // The same for the current folder, named `shown` in messages.
  static Status OpenCurrent(const std::string& shown, HeldFolder* out);

  // The folder `relative` ("/"-separated) below this one: every part entered without following a link,
  // made with kMadeFolderMode when missing and `make` is set, and checked as above.
  Status Sub(const std::string& relative, bool make, HeldFolder* out) const;

  // Starts the new content of `leaf` (a name in this folder): a fresh temporary file with `mode`.
  Status StartFile(const std::string& leaf, mode_t mode, NewFile* out) const;
  // Writes `bytes` as the whole new content of `leaf` and renames it into place.
  Status WriteFile(const std::string& leaf, std::string_view bytes, mode_t mode) const;
  // Opens `leaf` for reading (not through a link, never waiting) when CheckHeldFile passes.
  Status OpenForReading(const std::string& leaf, UniqueFd* out) const;
  // Up to `limit` bytes of `leaf`, opened as above; a longer file is an error.
  Status ReadFile(const std::string& leaf, size_t limit, std::string* out) const;
  // Removes the name `leaf` (never a folder); a missing name is fine.
  void Remove(const std::string& leaf) const;

  bool valid() const { return fd_.valid(); }
  int fd() const { return fd_.Get(); }
  // The path it was opened by, ending in "/", for messages and for callers that name files by path.
  const std::string& path() const { return path_; }

 private:
  UniqueFd fd_;
  std::string path_;
};

// A file being written: bytes go to `fd()`; Commit renames it over its name, and a file neither
// committed nor kept is removed when the object goes.
class NewFile {
 public:
  NewFile() = default;
  NewFile(NewFile&& other) noexcept { *this = std::move(other); }
  NewFile& operator=(NewFile&& other) noexcept;
  ~NewFile() { Discard(); }

  bool valid() const { return fd_.valid(); }
  int fd() const { return fd_.Get(); }
  // Closes the file and puts it in place of its name. The temporary is removed when this fails.
  Status Commit();
  // Closes and removes the temporary.
  void Discard();

 private:
  friend class HeldFolder;
  UniqueFd fd_;
  UniqueFd dir_;  // its own copy of the folder's descriptor
  std::string temp_;
  std::string leaf_;
  std::string shown_;
};

}  // namespace plat
