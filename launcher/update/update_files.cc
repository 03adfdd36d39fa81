/*
 * Carries out the updater's copies, moves and deletions on open folder descriptors, so that a name
 * is looked up in the folder that was checked. A command's path first goes through OpenLaneParent,
 * which yields the parent folder and last name; the source is then opened, the UpdateGuard is
 * asked about the names involved, and ReplaceFromFd writes a temporary copy and renames it over
 * the target. MoveReplace takes a plain rename instead where the target is not code. The guard is
 * built before the operations and handed to them by reference. Three process-wide test hooks can
 * replace the trust check or inject failures into a replacement.
 */
#include "launcher/update/update_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "foundation/encoding/ascii.h"
#include "foundation/encoding/wildcard.h"
#include "launcher/base/code_trust.h"
#include "launcher/base/control_files.h"
#include "launcher/base/settings.h"
#include "platform/clock.h"
#include "platform/crypto/signed_file_layout.h"
#include "platform/exe_path.h"
#include "platform/fd_io.h"
#include "platform/gui/gtk_ui.h"
#include "platform/http/http_client.h"
#include "platform/file_trust.h"

namespace lw::launcher::internal {
namespace {

// CreateTemporary builds names from these two constants and IsTemporaryName recognises them by the
// same two, so a change here also leaves temporaries with the old pattern unswept.
constexpr std::string_view kTempInfix = ".lwupd.";
constexpr size_t kTempRandom = 6;

// The hook runs directly before the final rename: true lets it go ahead, false fails the
// replacement. An empty function means no hook, as for the two below.
std::function<bool(const std::string&)>& ReplaceFault() {
  static std::function<bool(const std::string&)> hook;
  return hook;
}

// Returns an errno value to report in place of copying, or 0 to copy normally.
std::function<int(const std::string&)>& CopyFault() {
  static std::function<int(const std::string&)> hook;
  return hook;
}

// While set, it decides trust alone and the signature is not looked at.
std::function<bool(int, const std::string&)>& TrustOverride() {
  static std::function<bool(int, const std::string&)> check;
  return check;
}

// Copies from the current position of `in` to its end. On false errno tells the reason, which the
// caller puts into its status.
bool CopyBytes(int in, int out) {
  // copy_file_range keeps the data in the kernel; older kernels and some file systems refuse it.
  for (;;) {
    // The null offsets make the kernel advance both descriptors' own positions. If a later call is
    // refused, the read loop below therefore goes on where this one stopped, with nothing copied
    // twice. One call moves at most 1 GiB and may move less, hence the loop.
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n == 0) return true;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    // These codes mean that this way of copying does not work here, so plain reads and writes are
    // tried. Others, such as a full disk, would fail there too and end the copy.
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF) break;
    return false;
  }
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (!plat::WriteAll(out, buf, static_cast<size_t>(n))) return false;
  }
}

bool IsTempChar(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Whether `name` is one of our temporary copies: "." <target> ".lwupd." <6 letters or digits>.
bool IsTemporaryName(std::string_view name) {
  // The shortest name accepted has 1 + 7 + 6 = 14 characters; the check also keeps the substr
  // positions below from wrapping round.
  if (name.size() < 1 + kTempInfix.size() + kTempRandom || name[0] != '.') return false;
  std::string_view tail = name.substr(name.size() - kTempRandom);
  if (!std::all_of(tail.begin(), tail.end(), IsTempChar)) return false;
  // For ".a.lwupd.Ab3xY9" (15 characters) the infix is looked for at 15 - 6 - 7 = 2, directly
  // behind the target name "a".
  return name.substr(name.size() - kTempRandom - kTempInfix.size(), kTempInfix.size()) == kTempInfix;
}

// Creates a fresh temporary file for `name` in `dir`; its name goes to `tmpName`.
plat::UniqueFd CreateTemporary(int dir, const std::string& name, std::string* tmpName) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // Only a name that is already taken leads to another try. Any other error returns at once with
  // errno intact for the caller's message.
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[kTempRandom];
    plat::RandomBytes(random);
    std::string tmp = "." + name + std::string(kTempInfix);
    // The size less one leaves out the closing zero byte, so 62 characters remain: a random byte
    // of 200 gives 200 % 62 = 14, the letter "o".
    for (unsigned char r : random) tmp.push_back(kChars[r % (sizeof kChars - 1)]);
    // O_EXCL guarantees a new file, not one somebody placed there. Mode 0600 keeps other users out
    // until the final permissions are set, and O_RDWR is needed because the signature check reads
    // the copy back through this descriptor.
    plat::UniqueFd fd(::openat(dir, tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.valid() || errno != EEXIST) {
      *tmpName = tmp;
      return fd;
    }
  }
  errno = EEXIST;
  return plat::UniqueFd();
}

std::string BaseName(const std::string& path) { return SplitPath(path).second; }

// Whether the open file carries a signature block (whether it verifies is another question).
bool CarriesSignature(int dir, const std::string& name) {
  // O_NONBLOCK keeps a FIFO under this name from blocking the open. A missing name, a link or
  // anything but a regular file counts as carrying no signature.
  plat::UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat sb {};
  if (!fd.valid() || ::fstat(fd.Get(), &sb) != 0 || !S_ISREG(sb.st_mode)) return false;
  // A shorter file cannot hold the marker, and the offset computed below would be negative.
  if (static_cast<u64>(sb.st_size) < plat::kSignatureMarker.size()) return false;
  char tail[plat::kSignatureMarker.size()];
  off_t at = sb.st_size - static_cast<off_t>(sizeof tail);
  return ::pread(fd.Get(), tail, sizeof tail, at) == static_cast<ssize_t>(sizeof tail) &&
         std::string_view(tail, sizeof tail) == plat::kSignatureMarker;
}

}  // namespace

// ---- the guard ----

UpdateGuard::Place UpdateGuard::PlaceOf(const std::string& path) {
  // A folder is remembered in two ways: by device and inode, which survive a rename, and by its
  // resolved path, which survives a folder being made anew. If it cannot be opened, `known` stays
  // false and only the path can match later.
  Place p;
  auto [folder, name] = SplitPath(path);
  p.name = name;
  plat::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat sb {};
  if (dir.valid() && ::fstat(dir.Get(), &sb) == 0) {
    p.dev = sb.st_dev;
    p.ino = sb.st_ino;
    p.known = true;
    p.realFolder = plat::RealPathOf(dir.Get());
  } else {
    p.realFolder = plat::AbsolutePath(folder);
  }
  return p;
}

bool UpdateGuard::InFolder(const Place& p, int dir) {
  struct stat sb {};
  // Answering true makes Protected and IsCode lean to the strict side when the folder cannot be
  // examined.
  if (::fstat(dir, &sb) != 0) return true;  // cannot tell: assume the worst
  if (p.known && sb.st_dev == p.dev && sb.st_ino == p.ino) return true;
  // A folder made later under the same path (the old one moved away) is the same place.
  std::string real = plat::RealPathOf(dir);
  // An unresolved path comes back empty and must not match a place whose own path is empty too.
  return !real.empty() && real == p.realFolder;
}

UpdateGuard::UpdateGuard() {
  // Places are recorded once, here. A guard built before the current folder changes does not read
  // the new folder's control files.
  settings_ = PlaceOf(ExecutableDir() + "/" + kSettingsFileName);
  launcher_ = PlaceOf(plat::ExePath().empty() ? std::string("/nonexistent/lumowin") : plat::ExePath());
  // The launcher's own modules belong to its installation and are replaced on the launcher's terms.
  const std::string launcherFolder = plat::ExePath().empty() ? std::string("/nonexistent") : plat::ExeFolder();
  for (const char* module : {plat::kGuiModuleFileName, plat::kHttpModuleFileName})
    ownModules_.push_back(PlaceOf(launcherFolder + "/" + module));
  // The engine's names, and the helper libraries its client library loads from the program's folder.
  moduleNames_ = {"lumo.dll", "lite.dll", "Skarrow.dll", "jovdqe.dll"};
  EngineControl control;
  ReadControlFile("lumo_all.ctl", false, &control);
  ReadControlFile("lumo.ctl", false, &control);
  // Taken by value because the separators are rewritten: "bin\x.dll" becomes "bin/x.dll" and adds
  // "x.dll". An entry that ends in a separator has no last name and is left out.
  for (std::string dll : control.dlls) {
    std::replace(dll.begin(), dll.end(), '\\', '/');
    std::string base = BaseName(dll);
    if (!base.empty()) moduleNames_.push_back(base);
  }
}

std::string UpdateGuard::Protected(int dir, const std::string& name) const {
  // Name and folder must both match, so a file of the same name in another folder may be replaced.
  // Case is ignored because FindNameAt also falls back to names that differ only in case.
  if (SameNoCase(name, settings_.name) && InFolder(settings_, dir)) return "the settings file";
  return std::string();
}

bool UpdateGuard::IsCode(int dir, const std::string& name) const {
  // Module names count in whatever folder they stand, while the launcher and its own modules below
  // count only in their recorded folders.
  for (const std::string& m : moduleNames_)
    if (SameNoCase(name, m)) return true;
  if (SameNoCase(name, launcher_.name) && InFolder(launcher_, dir)) return true;
  for (const Place& module : ownModules_)
    if (SameNoCase(name, module.name) && InFolder(module, dir)) return true;
  // This looks at the file standing there now, so the answer can change once the target has been
  // replaced. A signed file of any name thereby cannot be followed by an unsigned one.
  return CarriesSignature(dir, name);
}

bool SourceIsTrusted(int fd, const std::string& shownPath) {
  if (TrustOverride()) return TrustOverride()(fd, shownPath);
  // Only the result 1 counts as verified; every other value is a refusal.
  return VerifyEngineSignatureFd(fd, shownPath.c_str(), nullptr) == 1;
}

// ---- copies and moves ----

plat::Status ReplaceFromFd(int src, int dir, const std::string& name, const std::string& shownDst,
                           const UpdateGuard& guard, bool skipCodeCheck) {
  // Protection is tested before anything is created, and `skipCodeCheck` does not lift it.
  if (std::string why = guard.Protected(dir, name); !why.empty())
    return plat::Status::Error(shownDst + " is " + why + ": updates never replace it");
  struct stat sb {};
  if (::fstat(src, &sb) != 0) return plat::ErrnoStatus("fstat source of " + shownDst);
  if (!S_ISREG(sb.st_mode)) return plat::Status::Error("not a regular file, not copied to " + shownDst);
  struct stat old {};
  // A link is let through because the rename replaces the link itself and leaves the file it
  // points to untouched.
  if (::fstatat(dir, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(old.st_mode) && !S_ISLNK(old.st_mode))
    return plat::Status::Error("not a regular file, left alone: " + shownDst);  // never a folder or a device
  // Decided while the old target is still in place, since its signature is part of the answer.
  const bool checkCode = !skipCodeCheck && guard.IsCode(dir, name);
  // The source's permissions, never set-user-id, set-group-id or sticky: an update must not make a
  // file more powerful or more readable than it came. Code is never left writable by others either:
  // the launcher would refuse to load it.
  mode_t mode = sb.st_mode & 0777;
  // A source mode of 0775 becomes 0755 and 0666 becomes 0644.
  if (checkCode) mode &= ~static_cast<mode_t>(S_IWGRP | S_IWOTH);

  std::string tmp;
  plat::UniqueFd out = CreateTemporary(dir, name, &tmp);
  if (!out.valid()) return plat::ErrnoStatus("create a temporary file for " + shownDst);
  plat::Status st;
  int injected = CopyFault() ? CopyFault()(shownDst) : 0;
  // The source may have been read already, and CopyBytes starts at the current position. The steps
  // of this chain stop at the first failure; the flush comes before the rename so that a crash
  // cannot leave the target's name on data that was not yet written.
  if (::lseek(src, 0, SEEK_SET) != 0) st = plat::ErrnoStatus("seek source of " + shownDst);
  else if (injected != 0) st = plat::Status::FromErrno(injected, "copy to " + shownDst + " (test fault)");
  else if (!CopyBytes(src, out.Get())) st = plat::ErrnoStatus("copy to " + shownDst);
  else if (::fsync(out.Get()) != 0) st = plat::ErrnoStatus("fsync " + tmp);
  // Code is verified in the copy, which only we can write, so the bytes checked are the bytes that
  // replace the target, whatever the owner of the source does to it meanwhile.
  if (st.ok() && checkCode && !SourceIsTrusted(out.Get(), shownDst))
    st = plat::Status::FromErrno(kNotTrustedError, "the new " + shownDst + " is not trusted");
  // Permissions are opened up only after the check, so other users cannot open the copy before it
  // has passed. fchmod is also not narrowed by the umask.
  if (st.ok() && ::fchmod(out.Get(), mode) != 0) st = plat::ErrnoStatus("fchmod " + tmp);
  // The descriptor is closed on failure as well, but a close error is reported only when nothing
  // went wrong earlier.
  if (!out.Close() && st.ok()) st = plat::ErrnoStatus("close " + tmp);
  if (st.ok() && ReplaceFault() && !ReplaceFault()(shownDst))
    st = plat::Status::Error("test fault before replacing " + shownDst);
  // Both names are in one folder, hence on one file system, where the rename is atomic: a reader
  // finds the old file or the new one.
  if (st.ok() && ::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0)
    st = plat::ErrnoStatus("rename " + tmp + " to " + shownDst);
  // Each failure after the temporary file was created passes here; after a successful rename its
  // name is gone already.
  if (!st.ok()) ::unlinkat(dir, tmp.c_str(), 0);
  return st;
}

// Splits the path first and opens folders only once the whole text is accepted. "a//b/./c" gives
// the parts a, b, c: a and b are opened in turn and "c" is returned as the name, whether or not it
// exists.
plat::UniqueFd OpenLaneParent(int lane, const std::string& path, std::string* name, std::string* why) {
  auto refuse = [&](const char* reason) {
    *why = "\"" + path + "\" " + reason;
    return plat::UniqueFd();
  };
  if (path.empty() || path[0] == '/') return refuse("is not a path inside the lane");
  // Any one-character prefix with a colon is refused, so "c:x" is not taken as a file name.
  if (path.size() >= 2 && path[1] == ':') return refuse("names a drive");
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // Refused even where the path would stay inside, as in "a/../b".
    if (part == "..") return refuse("climbs out of its folder");
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (parts.empty()) return refuse("names the lane folder itself");
  // Opens a descriptor of its own for the lane, so the result can be closed without closing the
  // caller's `lane`. A path of one part returns this one.
  plat::UniqueFd cur = OpenFolderAt(lane, ".");
  // The last part is left unopened. Each step needs the previous descriptor, which is released
  // only once the next folder is open.
  for (size_t i = 0; cur.valid() && i + 1 < parts.size(); ++i) cur = OpenFolderAt(cur.Get(), parts[i]);
  if (!cur.valid()) {
    *why = "the folder of \"" + path + "\" is not a folder inside the lane";
    return cur;
  }
  *name = parts.back();
  return cur;
}

namespace {

// What stands under `name` in `dir`, not followed: 0 when nothing does.
mode_t KindAt(int dir, const std::string& name) {
  struct stat sb {};
  // Any failed lookup gives 0, not just a missing name; no real file type has that value.
  if (::fstatat(dir, name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  return sb.st_mode & S_IFMT;
}

// Opens a command's source: a regular file inside the lane, not through a link.
plat::Status OpenLaneSource(int lane, const std::string& src, plat::UniqueFd* dir, std::string* name,
                            plat::UniqueFd* file) {
  std::string why;
  *dir = OpenLaneParent(lane, src, name, &why);
  if (!dir->valid()) return plat::Status::Error(why);
  if (KindAt(dir->Get(), *name) == 0) return plat::Status::FromErrno(ENOENT, "open " + src);
  // The entry itself is examined, so a link to a regular file is refused as a source.
  if (KindAt(dir->Get(), *name) != S_IFREG) return plat::Status::Error(src + " is not a file: only files are moved or copied");
  *file = plat::UniqueFd(::openat(dir->Get(), name->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  // Should the name turn into a link after the check above, O_NOFOLLOW makes the open fail.
  if (!file->valid()) return plat::ErrnoStatus("open " + src);
  return plat::Status::Ok();
}

// Opens a command's target folder; what stands under the target name may be a file or nothing.
plat::Status OpenLaneTarget(int lane, const std::string& dst, plat::UniqueFd* dir, std::string* name) {
  std::string why;
  *dir = OpenLaneParent(lane, dst, name, &why);
  if (!dir->valid()) return plat::Status::Error(why);
  mode_t kind = KindAt(dir->Get(), *name);
  // A link may stand under the target name: it is replaced as an entry and not followed.
  if (kind != 0 && kind != S_IFREG && kind != S_IFLNK)
    return plat::Status::Error(dst + " is not a file: a command never replaces a folder");
  return plat::Status::Ok();
}

}  // namespace

// The source stays open through the copy, so a later change of its name does not matter.
// Protection, code check and replacement are left to ReplaceFromFd.
plat::Status ReplaceFileCopy(int lane, const std::string& src, const std::string& dst, const UpdateGuard& guard) {
  plat::UniqueFd srcDir, in, dir;
  std::string srcName, name;
  if (plat::Status st = OpenLaneSource(lane, src, &srcDir, &srcName, &in); !st.ok()) return st;
  if (plat::Status st = OpenLaneTarget(lane, dst, &dir, &name); !st.ok()) return st;
  return ReplaceFromFd(in.Get(), dir.Get(), name, dst, guard);
}

plat::Status MoveReplace(int lane, const std::string& src, const std::string& dst, const UpdateGuard& guard) {
  plat::UniqueFd srcDir, in, dir;
  std::string srcName, name;
  if (plat::Status st = OpenLaneSource(lane, src, &srcDir, &srcName, &in); !st.ok()) return st;
  // A move also removes the source, so its name needs the same protection as the target; a copy
  // needs no such check.
  if (std::string why = guard.Protected(srcDir.Get(), srcName); !why.empty())
    return plat::Status::Error(src + " is " + why + ": updates never move it away");
  if (plat::Status st = OpenLaneTarget(lane, dst, &dir, &name); !st.ok()) return st;
  // The rename below does not pass through ReplaceFromFd, so its protection check has to be made
  // here.
  if (std::string why = guard.Protected(dir.Get(), name); !why.empty())
    return plat::Status::Error(dst + " is " + why + ": updates never replace it");
  // Code is moved as a copy of the very file that was verified, never by a rename that could take
  // whatever stands under the source's name by then. Other files are renamed only while the source
  // is still the file that was opened.
  struct stat opened {}, now {};
  // Compares the open descriptor with what the source's name refers to now; equal device and inode
  // mean the same file.
  const bool same = ::fstat(in.Get(), &opened) == 0 &&
                    ::fstatat(srcDir.Get(), srcName.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                    opened.st_dev == now.st_dev && opened.st_ino == now.st_ino;
  if (!guard.IsCode(dir.Get(), name) && same &&
      ::renameat(srcDir.Get(), srcName.c_str(), dir.Get(), name.c_str()) == 0)
    return plat::Status::Ok();
  if (!guard.IsCode(dir.Get(), name) && same && errno != EXDEV) return plat::ErrnoStatus("rename " + src + " to " + dst);
  // A code target comes here even when a rename would be possible, because only this way is the
  // new content verified.
  if (plat::Status st = ReplaceFromFd(in.Get(), dir.Get(), name, dst, guard); !st.ok()) return st;
  // The source goes last, so a failed copy loses nothing. If the removal fails, the target is
  // already replaced and the error is still reported.
  if (::unlinkat(srcDir.Get(), srcName.c_str(), 0) != 0) return plat::ErrnoStatus("unlink " + src);
  return plat::Status::Ok();
}

plat::Status DeleteLaneFile(int lane, const std::string& path, const UpdateGuard& guard) {
  std::string name, why;
  plat::UniqueFd dir = OpenLaneParent(lane, path, &name, &why);
  if (!dir.valid()) return plat::Status::Error(why);
  // A link is deleted as an entry, and the file it points to remains. A missing file is an error,
  // ENOENT, not a success.
  mode_t kind = KindAt(dir.Get(), name);
  if (kind == 0) return plat::Status::FromErrno(ENOENT, "delete " + path);
  if (kind != S_IFREG && kind != S_IFLNK) return plat::Status::Error(path + " is not a file: a command never deletes a folder");
  if (std::string p = guard.Protected(dir.Get(), name); !p.empty())
    return plat::Status::Error(path + " is " + p + ": updates never delete it");
  if (::unlinkat(dir.Get(), name.c_str(), 0) != 0) return plat::ErrnoStatus("delete " + path);
  return plat::Status::Ok();
}

plat::Status CheckUpdateInput(int dir, int fd, const std::string& shown) {
  // The folder is tested before the file, since whoever can write the folder can exchange the file
  // under its name. Both tests must pass.
  if (plat::Status st = plat::CheckOwnerOnlyFolder(dir, "of " + shown); !st.ok()) return st;
  return plat::CheckOwnerOnlyFd(fd, shown);
}

void SetInputAside(int dir, const std::string& name, const std::string& shown, const std::string& why) {
  std::string aside = name + ".refused";
  // RENAME_NOREPLACE keeps an earlier ".refused" file: the second refusal of the same name fails
  // to rename, and the message then says the input was left in place.
  bool moved = ::renameat2(dir, name.c_str(), dir, aside.c_str(), RENAME_NOREPLACE) == 0;
  std::fprintf(stderr, "lumowin: update input %s not used (%s); %s\n", shown.c_str(), why.c_str(),
               moved ? ("set aside as " + aside).c_str() : "left in place");
}

void SweepStaleTemporaries(int dir) {
  // The largest size_t value means no limit. Run this before starting replacements in the folder:
  // a temporary still in use matches the pattern and would be removed too.
  for (const DirEntry& e : ListMatchesAt(dir, "*", static_cast<size_t>(-1))) {
    if (!e.isFile || !IsTemporaryName(e.name)) continue;
    struct stat sb {};
    // The listing does not tell the owner, so the entry is examined again, without following a
    // link. A failed removal is passed over.
    if (::fstatat(dir, e.name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(sb.st_mode) &&
        sb.st_uid == ::geteuid())
      ::unlinkat(dir, e.name.c_str(), 0);
  }
}

// ---- folders and names ----

plat::UniqueFd OpenFolderAt(int dir, const std::string& name) {
  return plat::UniqueFd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

plat::UniqueFd OpenFolderPath(const std::string& relPath) {
  plat::UniqueFd cur = OpenFolderAt(AT_FDCWD, ".");
  size_t start = 0;
  // `start` may equal the length: after "a/" the last part is empty and is skipped. An empty path
  // returns the current folder, and a failed open ends the loop with an invalid descriptor.
  while (cur.valid() && start <= relPath.size()) {
    size_t slash = relPath.find('/', start);
    std::string part = relPath.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!part.empty() && part != ".") cur = OpenFolderAt(cur.Get(), part);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return cur;
}

bool SameNoCase(std::string_view a, std::string_view b) {
  // The lengths must be compared first, because std::equal reads as many characters from `b` as
  // `a` has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return foundation::ToLowerAscii(x) == foundation::ToLowerAscii(y);
         });
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  // An empty folder is treated like ".".
  if (dir.empty() || dir == ".") return name;
  // Keeps the root folder from giving "//name".
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::pair<std::string, std::string> SplitPath(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  // "/a" gives "/" and "a", "a/b" gives "a" and "b"; a path that ends in a slash gives an empty
  // name.
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

std::FILE* OpenRegularFileAt(int dir, const std::string& name, bool noFollow) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  plat::UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (noFollow ? O_NOFOLLOW : 0)));
  if (!fd.valid()) return nullptr;
  struct stat sb {};
  if (::fstat(fd.Get(), &sb) != 0) return nullptr;
  // The type is read from the open descriptor, so it holds for the very file that will be read.
  if (!S_ISREG(sb.st_mode)) {
    std::fprintf(stderr, "lumowin: %s is not a regular file; passed over\n", name.c_str());
    return nullptr;
  }
  int flags = ::fcntl(fd.Get(), F_GETFL);
  // The flag was needed for the open alone; the stream reads with ordinary blocking calls.
  if (flags >= 0) (void)::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK);
  // If no stream can be made, `fd` still owns the descriptor and closes it on return.
  std::FILE* f = ::fdopen(fd.Get(), "r");
  if (f) (void)fd.Release();  // the stream owns it now
  return f;
}

// Follows a link in the last name, unlike the default of OpenRegularFileAt.
std::FILE* OpenRegularFile(const std::string& path) { return OpenRegularFileAt(AT_FDCWD, path, false); }

bool WildcardMatch(std::string_view pattern, std::string_view name) {
  // Handled apart because the general matcher would take the dot literally.
  if (pattern == "*.") return name.find('.') == std::string_view::npos;
  return foundation::MatchWildcard(pattern, name, foundation::LetterCase::kIgnoreAscii);
}

std::vector<DirEntry> ListMatchesAt(int dir, std::string_view pattern, size_t limit) {
  std::vector<DirEntry> out;
  // A listing of its own: the caller's descriptor keeps its position and stays open.
  int listFd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return out;
  DIR* d = ::fdopendir(listFd);
  if (!d) {
    ::close(listFd);
    return out;
  }
  // The limit stops the reading before the sort, so which entries a limited listing holds depends
  // on directory order. A limit of 0 gives an empty list.
  while (out.size() < limit) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (!e) break;
    std::string_view name = e->d_name;
    if (name == "." || name == ".." || !WildcardMatch(pattern, name)) continue;
    DirEntry entry;
    entry.name = std::string(name);
    unsigned char type = e->d_type;
    // Some file systems do not report the type, so it is looked up. A link stays unknown here and
    // ends up neither folder nor file.
    if (type == DT_UNKNOWN) {
      struct stat sb {};
      if (::fstatat(::dirfd(d), e->d_name, &sb, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(sb.st_mode)) type = DT_DIR;
        else if (S_ISREG(sb.st_mode)) type = DT_REG;
      }
    }
    entry.isDir = type == DT_DIR;
    entry.isFile = type == DT_REG;
    out.push_back(std::move(entry));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

std::string FindNameAt(int dir, const std::string& name) {
  struct stat sb {};
  // An exact match wins without a listing, and a link whose target is missing counts as existing.
  if (::fstatat(dir, name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0) return name;
  int listFd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // When the folder cannot be listed, the name goes back unchanged and the caller's own open
  // reports the problem.
  if (listFd < 0) return name;
  DIR* d = ::fdopendir(listFd);
  if (!d) {
    ::close(listFd);
    return name;
  }
  std::string best;
  while (struct dirent* e = ::readdir(d)) {
    // Keeping the smallest name in byte order makes the result independent of directory order: for
    // "Ab", the entries "ab" and "AB" give "AB".
    if (SameNoCase(e->d_name, name) && (best.empty() || best > e->d_name)) best = e->d_name;
  }
  ::closedir(d);
  return best.empty() ? name : best;
}

}  // namespace lw::launcher::internal

namespace lw::launcher {

std::string FindName(const std::string& dir, const std::string& name) {
  plat::UniqueFd d(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A folder that cannot be opened still yields the joined path, with the name as given.
  if (!d.valid()) return internal::JoinPath(dir, name);
  return internal::JoinPath(dir, internal::FindNameAt(d.Get(), name));
}

}  // namespace lw::launcher

namespace lw::launcher::testing {

// An empty function brings back the real signature check. The hooks stay set for the whole
// process, so a test has to clear its own.
void SetSourceTrust(std::function<bool(int, const std::string&)> check) {
  internal::TrustOverride() = std::move(check);
}

void SetCopyFault(std::function<int(const std::string& target)> hook) { internal::CopyFault() = std::move(hook); }

void SetReplaceFault(std::function<bool(const std::string& target)> hook) {
  internal::ReplaceFault() = std::move(hook);
}

}  // namespace lw::launcher::testing
