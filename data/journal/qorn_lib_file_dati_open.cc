// Opening and closing journals: the unlocked read open (with the fetcher's second chance), the locked
// update and append opens with their retry, and the cut of a torn tail.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "data/fetch/qorn_lib_distributed.h"
#include "data/journal/journal_state_internal.h"
#include "data/journal/qorn_lib_file_dati.h"
#include "exchange/diagnostics/flow_error.h"
#include "platform/clock.h"
#include "platform/folder_writer.h"
#include "platform/own_file.h"

namespace lw::data {

namespace {

bool PathAcceptable(const char* path) {
  return path && *path && std::strlen(path) <= static_cast<size_t>(QornLibFileDATI::kMaxPathLength);
}

// Opens without blocking (a FIFO would otherwise hang the open) and keeps only regular files.
int OpenRegular(const char* path, int flags, int* error) {
  const int fd = ::open(path, flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666);
  if (fd < 0) {
    *error = errno;
    return -1;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    *error = EISDIR;
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  *error = 0;
  return fd;
}

i64 SizeOf(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 ? static_cast<i64>(st.st_size) : 0;
}

// Errors that waiting cannot mend: the retry gives up on them at once.
bool Permanent(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case EISDIR:
    case ENAMETOOLONG:
    case ELOOP:
    case EROFS:
    case EINVAL:
    case EPERM:
    case EMLINK:
    case ENXIO:
      return true;
    default:
      return false;
  }
}

// Whether something of another user stands at the name.
bool StrangersFile(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && st.st_uid != ::geteuid();
}

// Why the open of the journal `path` was refused, for the caller. Another user's file at the name (in a
// folder others may write, anyone can take a name first) is theirs: only they or root can clear it.
std::string RefusalText(const std::string& path, const plat::Status& opened) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && st.st_uid != ::geteuid()) {
    return "journal " + path + " is " + plat::FileKindName(st.st_mode) + " of " + plat::OwnerText(st.st_uid) +
           ", not a file of this user, so it is not written: remove it as root (or as its owner), or keep the "
           "journal in a folder only this user may write";
  }
  return "journal " + opened.message();
}

}  // namespace

QornLibFileDATI::QornLibFileDATI() : st_(std::make_unique<internal::JournalState>()) {}

QornLibFileDATI::~QornLibFileDATI() { Close(); }

i64 QornLibFileDATI::Tell() const { return st_->fd >= 0 ? st_->pos : 0; }

bool QornLibFileDATI::Writable() const { return st_->fd >= 0 && st_->writable; }

i32 QornLibFileDATI::TriesFor(i32 timeoutSeconds) {
  const i64 t = timeoutSeconds < 0 ? kDefaultTimeoutSeconds : timeoutSeconds;
  const i64 tries = 10 * t;
  return tries > INT32_MAX ? kMaxTries : static_cast<i32>(tries);
}

i32 QornLibFileDATI::OpenRead(const char* path) {
  Close();
  LastError.clear();
  if (!PathAcceptable(path)) return 0;
  Path = path;
  int error = 0;
  int fd = OpenRegular(path, O_RDONLY, &error);
  if (fd < 0 && Fetcher && Fetcher->HasSite) {
    Fetcher->FetchFile();
    fd = OpenRegular(path, O_RDONLY, &error);
  }
  if (fd < 0) return 0;
  st_->fd = fd;
  st_->writable = false;
  st_->append = false;
  st_->cache.Attach(st_->fd);
  ForgetScans();
  FileSize = SizeOf(st_->fd);
  st_->pos = 0;
  return 1;
}

i32 QornLibFileDATI::OpenUpdate(const char* path, i32 timeoutSeconds) {
  return OpenLocked(path, timeoutSeconds, OpenKind::kUpdate);
}

i32 QornLibFileDATI::OpenAppend(const char* path, i32 timeoutSeconds) {
  return OpenLocked(path, timeoutSeconds, OpenKind::kAppend);
}

i32 QornLibFileDATI::OpenLocked(const char* path, i32 timeoutSeconds, OpenKind kind) {
  Close();
  LastError.clear();
  if (!PathAcceptable(path)) return 0;
  Path = path;
  i32 tries = TriesFor(timeoutSeconds);
  for (;;) {
    const int error = TryOpenLocked(kind);
    if (error == 0) return 1;
    if (Permanent(error)) {
      if (!LastError.empty()) exchange::ReportError(kFlowJournalOpenRefused, error, exchange::kFlowKindErrno);
      return 0;
    }
    if (tries > 0) plat::SleepMs(kRetryPauseMs);
    if (tries-- < 0) return 0;
  }
}

int QornLibFileDATI::TryOpenLocked(OpenKind kind) {
  // A journal is written (and its torn tail cut) only when the name holds a regular file of ours that
  // no link led to; a new journal is the owner's alone.
  plat::UniqueFd own;
  plat::OwnFileOptions options;
  options.read = true;
  const plat::Status opened = plat::OpenOwnFile(
      Path, kind == OpenKind::kAppend ? plat::OwnFileOpen::kAppend : plat::OwnFileOpen::kUpdate, &own, options);
  if (!opened.ok()) {
    const int error = opened.os_error() > 0 ? opened.os_error() : EINVAL;
    // A missing file is no refusal: the update open simply finds nothing to update.
    LastError = error == ENOENT ? std::string() : RefusalText(Path, opened);
    // Another user's file stays theirs however long we wait, whether its owner or its mode refused it.
    if (error == EACCES && StrangersFile(Path)) return EPERM;
    return error;
  }
  LastError.clear();
  const int fd = own.Release();
  struct flock lock;
  std::memset(&lock, 0, sizeof lock);
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;  // start 0, length 0: the whole file, however it grows
  if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    const int error = errno;
    ::close(fd);
    // A lock held elsewhere is reported as EAGAIN or EACCES; either means "another writer has it".
    return error == EACCES ? EWOULDBLOCK : error;
  }
  st_->fd = fd;
  st_->writable = true;
  st_->append = kind == OpenKind::kAppend;
  st_->cache.Attach(st_->fd);
  ForgetScans();
  FileSize = SizeOf(st_->fd);
  if (st_->append) CutTornTail();
  st_->pos = 0;
  return 0;
}

void QornLibFileDATI::CutTornTail() {
  // Only a record its writer did not finish goes: fewer than 8 bytes of header, or a sound-looking header
  // whose record runs past the end, with nothing valid behind it. Damage of any other kind is left for
  // the readers to step over (and for anyone who wants to look at it).
  i64 p = 0;
  i64 cut = -1;
  u8 header[8];
  while (p < FileSize) {
    if (FileSize - p < 8 || !ReadHeader(p, header)) {
      cut = p;
      break;
    }
    if (HeaderValidAt(header, p, FileSize)) {
      p += HeaderLength(header);
      continue;
    }
    const i64 next = Resync(p + 1);
    if (next >= 0) {
      p = next;
      continue;
    }
    if (HeaderPlausible(header)) cut = p;
    break;
  }
  if (cut < 0) return;
  if (::ftruncate(st_->fd, cut) == 0 && ::fdatasync(st_->fd) == 0) FileSize = cut;
  st_->cache.Invalidate();
  ForgetScans();
}

i32 QornLibFileDATI::Close() {
  if (st_->fd < 0) return 0;
  WipeBuffers();
  const int r = ::close(st_->fd);
  st_->fd = -1;
  st_->writable = false;
  st_->append = false;
  st_->cache.Attach(-1);
  return r == 0 ? 0 : -1;
}

void QornLibFileDATI::WipeBuffers() {
  st_->cache.Wipe();
  st_->record.Wipe();
}

void QornLibFileDATI::Seek(i64 position) {
  if (st_->fd < 0) return;
  st_->pos = position < 0 ? 0 : position;
}

i64 QornLibFileDATI::FileSizeOnDisk() const {
  struct stat st;
  if (Path.empty() || ::stat(Path.c_str(), &st) != 0) return 0;
  return static_cast<i64>(st.st_size);
}

}  // namespace lw::data
