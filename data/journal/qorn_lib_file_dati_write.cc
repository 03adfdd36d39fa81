// Writing journals: whole-record appends made durable before they are reported, and the in-place writes
// (a "JUNK" tag, a patch) of an update open.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "data/journal/journal_state_internal.h"
#include "data/journal/qorn_lib_file_dati.h"

namespace lw::data {

namespace {

void (*g_append_pause)() = nullptr;

// One write(2); EINTR before anything was written is tried again. The bytes written, or -1.
ssize_t WriteOnce(int fd, const u8* data, size_t n, i64 position, bool append) {
  for (;;) {
    const ssize_t r = append ? ::write(fd, data, n) : ::pwrite(fd, data, n, position);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

}  // namespace

i32 QornLibFileDATI::AppendBytes(const u8* data, i32 length) {
  if (!Writable() || !data || length <= 0) return 0;
  // We hold the write lock, so the end cannot move under us; it is where a failed append is cut back to.
  const off_t end = ::lseek(st_->fd, 0, SEEK_END);
  if (end < 0) return 0;
  st_->cache.Invalidate();
  ForgetScans();
  const auto n = static_cast<size_t>(length);
  bool whole = false;
  if (g_append_pause && n > 8) {
    const size_t first = n / 2;
    whole = WriteOnce(st_->fd, data, first, end, st_->append) == static_cast<ssize_t>(first);
    if (whole) {
      g_append_pause();
      whole = WriteOnce(st_->fd, data + first, n - first, end + static_cast<i64>(first), st_->append) ==
              static_cast<ssize_t>(n - first);
    }
  } else {
    whole = WriteOnce(st_->fd, data, n, end, st_->append) == static_cast<ssize_t>(n);
  }
  if (!whole || ::fdatasync(st_->fd) != 0) {
    // Part of a record would read as damage, and a record not on the disk must not be reported written.
    if (::ftruncate(st_->fd, end) == 0) (void)::fdatasync(st_->fd);
    FileSize = end;
    return 0;
  }
  FileSize = static_cast<i64>(end) + length;
  st_->pos = FileSize;
  return length;
}

i32 QornLibFileDATI::Append(records::QornLibClient* request) {
  if (!request || !request->GetTxBuffer()) return 0;
  const i32 n = request->GetTxLength();
  if (n < 8) return 0;
  return AppendBytes(request->GetTxBuffer(), n);
}

i32 QornLibFileDATI::WriteInPlace(i64 position, const u8* data, i32 length) {
  // With O_APPEND every write lands at the end of the file: an in-place write would add bytes there.
  if (!Writable() || st_->append || !data || length <= 0 || position < 0) return 0;
  st_->cache.Invalidate();
  ForgetScans();
  const ssize_t r = WriteOnce(st_->fd, data, static_cast<size_t>(length), position, false);
  if (r != length || ::fdatasync(st_->fd) != 0) return 0;
  return length;
}

i32 QornLibFileDATI::MarkJunk() {
  static const u8 kJunk[4] = {'J', 'U', 'N', 'K'};
  return WriteInPlace(st_->pos, kJunk, 4);
}

i32 QornLibFileDATI::WriteAt(i64 position, const u8* data, i32 length) {
  return WriteInPlace(position, data, length);
}

}  // namespace lw::data

namespace lw::data::testing {

void SetDatiAppendPauseHook(void (*hook)()) { g_append_pause = hook; }

}  // namespace lw::data::testing
