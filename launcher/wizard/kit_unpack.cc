#include "launcher/wizard/kit_unpack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <strings.h>
#include <unzip.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <vector>

#include "launcher/wizard/install_names.h"
#include "launcher/wizard/trace_mask.h"
#include "platform/fd_io.h"
#include "platform/folder_writer.h"
#include "platform/unique_fd.h"

namespace lw::launcher {

namespace {

constexpr unsigned kMadeOnUnix = 3;  // high byte of "version made by"
constexpr size_t kCopyPiece = 64 * 1024;

struct EntryInfo {
  std::string name;  // "\" already read as "/"
  unz_file_info64 info{};
  bool unix_made = false;
  u32 unix_mode = 0;
};

class Unpacker {
 public:
  Unpacker(const KitUnpackHooks& hooks, const plat::HeldFolder& root) : hooks_(hooks), root_(root) {}

  void Trace(const std::string& line) const {
    if (hooks_.trace) hooks_.trace(line);
  }
  void Issue(const std::string& name, const std::string& what) const {
    if (hooks_.issue) hooks_.issue("ERROR. Kit entry " + HtmlEscape(name) + " " + what);
  }

  // The folder `parent` (relative, "/"-separated, may be empty) below the install folder, made when
  // missing, never entered through a link and used only when nobody else may write it. -1 when it
  // cannot be had.
  int Folder(const std::string& parent) {
    if (parent.empty()) return root_.fd();
    if (cached_.valid() && parent == cached_parent_) return cached_.fd();
    plat::HeldFolder sub;
    if (plat::Status st = root_.Sub(parent, true, &sub); !st.ok()) {
      Trace("Unzip cannot use " + OneTraceLine(st.message()));
      return -1;
    }
    cached_parent_ = parent;
    cached_ = std::move(sub);
    return cached_.fd();
  }
  const plat::HeldFolder& FolderOf(const std::string& parent) const { return parent.empty() ? root_ : cached_; }

 private:
  const KitUnpackHooks& hooks_;
  const plat::HeldFolder& root_;
  std::string cached_parent_;
  plat::HeldFolder cached_;
};

// Why a name may not be written, or null when it may. Names are relative and stay inside the folder;
// the launcher's settings and trust root never come from a kit.
const char* NameProblem(const std::string& raw, size_t declared_length, InstallName* name) {
  if (raw.size() != declared_length) return "has a NUL in its name";
  *name = NormaliseInstallName(raw);
  switch (name->form) {
    case InstallNameForm::kEmpty: return "has an empty name";
    case InstallNameForm::kAbsolute: return "has an absolute name";
    case InstallNameForm::kDrive: return "has a drive prefix";
    case InstallNameForm::kParent: return "leaves the install folder";
    case InstallNameForm::kControl: return "has a control character in its name";
    case InstallNameForm::kRelative: break;
  }
  if (IsTrustFileName(name->normal)) return "is a file of the launcher, which no kit brings";
  return nullptr;
}

// The program, the engine and the modules run: they are made executable whatever system made the zip.
bool IsProgramName(std::string_view leaf) {
  auto ends = [&](std::string_view end) {
    return leaf.size() > end.size() && strncasecmp(leaf.data() + leaf.size() - end.size(), end.data(), end.size()) == 0;
  };
  return ends(".exe") || ends(".dll") || ends(".so");
}

bool ReadEntryInfo(unzFile zip, EntryInfo* out) {
  unz_file_info64 info{};
  if (unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) return false;
  out->info = info;
  out->name.clear();
  out->unix_made = (info.version >> 8) == kMadeOnUnix;
  out->unix_mode = static_cast<u32>(info.external_fa >> 16);
  if (info.size_filename >= kMaxKitNameBytes) return true;  // refused by the caller, by its length
  char buffer[kMaxKitNameBytes] = {};
  if (unzGetCurrentFileInfo64(zip, &info, buffer, sizeof buffer, nullptr, 0, nullptr, 0) != UNZ_OK) return false;
  out->name.assign(buffer, strnlen(buffer, info.size_filename));
  for (char& c : out->name) {
    if (c == '\\') c = '/';
  }
  return true;
}

u64 FreeBytes(int fd) {
  struct statvfs st {};
  if (::fstatvfs(fd, &st) != 0) return ~u64{0};  // unknown: the write itself will tell
  return static_cast<u64>(st.f_bavail) * static_cast<u64>(st.f_frsize);
}

// The entry's data into a fresh file beside its final name, then renamed over it: an existing link
// or file at that name is replaced, never written through. Returns an empty text or the problem.
std::string WriteEntry(unzFile zip, const EntryInfo& entry, const plat::HeldFolder& folder, const std::string& leaf,
                       std::vector<char>* piece) {
  if (unzOpenCurrentFile(zip) != UNZ_OK) return "cannot be opened";
  // Unix-made entries keep their permission bits without set-id, sticky or write for others; the
  // umask does not change them.
  mode_t mode = entry.unix_made ? static_cast<mode_t>(entry.unix_mode & 0755) : 0644;
  if (IsProgramName(leaf)) mode = 0755;
  plat::NewFile file;
  if (plat::Status st = folder.StartFile(leaf, mode, &file); !st.ok()) {
    unzCloseCurrentFile(zip);
    return "could not be written (" + st.message() + ")";
  }
  std::string problem;
  u64 written = 0;
  const u64 declared = entry.info.uncompressed_size;
  for (;;) {
    int n = unzReadCurrentFile(zip, piece->data(), static_cast<unsigned>(piece->size()));
    if (n == 0) break;
    if (n < 0) {
      problem = "is damaged (read error " + std::to_string(n) + ")";
      break;
    }
    if (written + static_cast<u64>(n) > declared) {
      problem = "is damaged (longer than declared)";
      break;
    }
    if (!plat::WriteAll(file.fd(), piece->data(), static_cast<size_t>(n))) {
      problem = "could not be written (" + std::string(std::strerror(errno)) + ")";
      break;
    }
    written += static_cast<u64>(n);
  }
  int closed = unzCloseCurrentFile(zip);
  if (problem.empty() && closed == UNZ_CRCERROR) problem = "is damaged (CRC error)";
  if (problem.empty() && written != declared) problem = "is damaged (shorter than declared)";
  if (problem.empty()) {
    if (plat::Status st = file.Commit(); !st.ok()) problem = "could not be written (" + st.message() + ")";
  }
  file.Discard();
  return problem;
}

}  // namespace

i32 UnpackKit(const std::string& archive_path, const std::string& install_folder, const KitUnpackHooks& hooks) {
  plat::HeldFolder root;
  if (plat::Status st = plat::HeldFolder::Open(install_folder, false, &root); !st.ok()) {
    if (hooks.trace) hooks.trace("Unzip cannot enter " + OneTraceLine(st.message()));
    return 0;
  }
  plat::UniqueFd archive(::open(archive_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat sb {};
  if (!archive.valid() || ::fstat(archive.Get(), &sb) != 0 || !S_ISREG(sb.st_mode)) {
    if (hooks.trace) hooks.trace("Unzip cannot open " + OneTraceLine(archive_path));
    return 0;
  }
  return UnpackKit(archive.Get(), archive_path, root, hooks);
}

i32 UnpackKit(const plat::HeldFolder& archive_folder, const std::string& archive_leaf, const plat::HeldFolder& install,
              const KitUnpackHooks& hooks) {
  plat::UniqueFd archive;
  if (plat::Status st = archive_folder.OpenForReading(archive_leaf, &archive); !st.ok()) {
    if (hooks.trace) hooks.trace("Unzip cannot open " + OneTraceLine(st.message()));
    return 0;
  }
  return UnpackKit(archive.Get(), archive_folder.path() + archive_leaf, install, hooks);
}

i32 UnpackKit(int archive_fd, const std::string& archive_path, const plat::HeldFolder& root, const KitUnpackHooks& hooks) {
  Unpacker unpacker(hooks, root);
  // The reader opens by name: the name of the open descriptor, so it reads the very file that was checked.
  const std::string through = "/proc/self/fd/" + std::to_string(archive_fd);
  unzFile zip = unzOpen64(through.c_str());
  if (zip == nullptr) {
    unpacker.Trace("Unzip cannot open " + archive_path);
    return 0;
  }
  struct ZipCloser {
    unzFile zip;
    ~ZipCloser() { unzClose(zip); }
  } closer{zip};
  // A kit that would fill the disk is refused before anything is written.
  u64 declared_total = 0;
  i32 listed = 0;
  for (int st = unzGoToFirstFile(zip); st == UNZ_OK && listed < kMaxKitEntries; st = unzGoToNextFile(zip)) {
    unz_file_info64 info{};
    if (unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) break;
    // 0xffffffff marks a size kept in a 64-bit extra field that the reader may leave unresolved: such
    // an entry is taken as larger than the limit.
    const bool unresolved = info.uncompressed_size == 0xffffffffu || info.compressed_size == 0xffffffffu;
    declared_total += unresolved ? kMaxKitBytes + 1 : std::min<u64>(info.uncompressed_size, kMaxKitBytes + 1);
    ++listed;
    if (declared_total > kMaxKitBytes) break;
  }
  const u64 free_bytes = hooks.free_bytes ? hooks.free_bytes() : FreeBytes(root.fd());
  if (declared_total > kMaxKitBytes || declared_total > free_bytes) {
    unpacker.Trace("Unzip refused " + archive_path + ": entries declare " + std::to_string(declared_total) +
                   " bytes, " + std::to_string(free_bytes) + " free");
    if (hooks.issue) {
      hooks.issue("ERROR. Kit " + HtmlEscape(archive_path) + " declares " + std::to_string(declared_total) +
                  " bytes, more than can be unpacked");
    }
    return 0;
  }

  if (unzGoToFirstFile(zip) != UNZ_OK) return 0;
  std::vector<char> piece(kCopyPiece);
  i32 count = 0;
  EntryInfo entry;
  for (i32 seen = 0; seen < kMaxKitEntries; ++seen) {
    if (seen > 0 && unzGoToNextFile(zip) != UNZ_OK) break;
    if (!ReadEntryInfo(zip, &entry)) {
      unpacker.Trace("Unzip error reading the entry list");
      break;
    }
    const std::string shown = entry.info.size_filename >= kMaxKitNameBytes
                                  ? "(" + std::to_string(entry.info.size_filename) + "-byte name)"
                                  : OneTraceLine(entry.name);
    auto fail = [&](const std::string& problem) {
      unpacker.Trace("Unzip error " + shown + " " + problem);
      unpacker.Issue(shown, problem);
    };
    if (entry.info.size_filename >= kMaxKitNameBytes) {
      fail("has a name of " + std::to_string(entry.info.size_filename) + " bytes");
      continue;
    }
    InstallName name;
    if (const char* problem = NameProblem(entry.name, entry.info.size_filename, &name)) {
      fail(problem);
      continue;
    }
    const u32 type = entry.unix_made ? (entry.unix_mode & S_IFMT) : 0;
    const bool is_folder = name.folder || type == S_IFDIR;
    if (type != 0 && type != S_IFREG && type != S_IFDIR) {
      fail("is a link or device, not a file");
      continue;
    }
    const std::string& path = name.normal;
    size_t slash = path.rfind('/');
    std::string parent = slash == std::string::npos ? std::string() : path.substr(0, slash);
    std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
    if (is_folder) {
      if (unpacker.Folder(path) < 0) {
        fail("could not be made as a folder");
        continue;
      }
      ++count;
      if (hooks.written) hooks.written(path);
      continue;
    }
    if (unpacker.Folder(parent) < 0) {
      fail("could not be written (its folder cannot be made)");
      continue;
    }
    std::string problem = WriteEntry(zip, entry, unpacker.FolderOf(parent), leaf, &piece);
    if (!problem.empty()) {
      fail(problem);
      continue;
    }
    ++count;
    if (hooks.written) hooks.written(path);
  }
  return count;
}

}  // namespace lw::launcher
