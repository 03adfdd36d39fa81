/*
 * Writes, recognises, reads and removes the files that carry exchange data too large for the ring,
 * all in one spool folder. A writer opens the folder, takes a name built from process id, thread
 * id and counter, and creates the file relative to that open descriptor. The taking and removing
 * functions first match the path against the spool folder and the name pattern, then reopen the
 * folder and use only the last path component, so the folder that was checked is the one acted on.
 * The folder setting is shared under a mutex and the counter is atomic.
 */
#include "exchange/request/side_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "platform/clock.h"
#include "platform/process_alive.h"
#include "platform/runtime_folder.h"
#include "platform/thread_id.h"

namespace lw::exchange {
namespace {

std::mutex g_lock;
std::string g_folder;
std::atomic<u32> g_side_counter{0};
// How many names a writer tries when the ones it takes exist already (left by an ended process whose
// id has come round again).
constexpr int kNameAttempts = 8;

bool AllDigits(const std::string& s, size_t from, size_t to) {
  // Ten digits is the length of the largest u32, 4294967295; an empty span fails too. Ten digits
  // can still exceed a u32, so a caller that needs a number must check its range.
  if (to <= from || to - from > 10) return false;
  for (size_t i = from; i < to; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// "QETfr_<d>_<d>_<d><suffix>".
bool IsSideFileName(const std::string& name, const std::string& suffix) {
  static const std::string kPrefix = "QETfr_";
  // The length test comes first so that the subtractions below cannot wrap and at least one
  // character is left between prefix and suffix.
  if (name.size() <= kPrefix.size() + suffix.size() || name.compare(0, kPrefix.size(), kPrefix) != 0 ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return false;
  }
  const std::string middle = name.substr(kPrefix.size(), name.size() - kPrefix.size() - suffix.size());
  // For "12_34_5", a is 2 and b is 5, giving the spans "12", "34" and "5". A further underscore,
  // as in "1_2_3_4", falls in the last span and fails the digit test, as would a slash.
  const size_t a = middle.find('_');
  const size_t b = a == std::string::npos ? std::string::npos : middle.find('_', a + 1);
  if (b == std::string::npos) return false;
  return AllDigits(middle, 0, a) && AllDigits(middle, a + 1, b) && AllDigits(middle, b + 1, middle.size());
}

}  // namespace

std::string ExchangeSpoolFolder() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_folder.empty() ? plat::RuntimeFolder() + "/exchange" : g_folder;
}

plat::Status OpenExchangeSpoolFolder(bool make, plat::UniqueFd* out) {
  std::string folder;
  {
    // The lock covers just the copy, so no other thread waits on it while the folder is opened and
    // checked.
    std::lock_guard<std::mutex> hold(g_lock);
    folder = g_folder;
  }
  return folder.empty() ? plat::OpenRuntimeSubFolder("exchange", make, out) : plat::OpenCheckedFolder(folder, make, out);
}

std::string SpoolFileName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void SetExchangeSpoolFolder(const std::string& folder) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_folder = folder;
}

std::string SideFileName(u32 pid, u32 tid, u32 counter, const char* suffix) {
  char name[96];
  // The longest result with ".replydata" is 6 + 10 + 1 + 10 + 1 + 10 + 10 = 48 characters, well
  // within the buffer.
  std::snprintf(name, sizeof name, "QETfr_%u_%u_%u%s", pid, tid, counter, suffix);
  return name;
}

namespace {

// Writes the bytes into the new file `name` of the folder `dir`: 1 written, 0 failed (nothing left
// behind), -1 the name exists.
int WriteNewFile(int dir, const std::string& name, const u8* bytes, size_t n) {
  const mode_t mode = plat::RuntimeGroup() >= 0 ? 0660 : 0600;
  // O_EXCL makes creation fail on a name that exists, even a link, so a file left by someone else
  // is never overwritten.
  const int fd = openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return errno == EEXIST ? -1 : 0;
  if (plat::RuntimeGroup() >= 0) (void)fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(plat::RuntimeGroup()));
  size_t done = 0;
  while (done < n) {
    const ssize_t w = write(fd, bytes + done, n - done);
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  // close runs here only when every byte was written, and its failure counts as a failed write.
  // The branch below therefore closes only after a short write, so the descriptor is never closed
  // twice.
  const bool ok = done == n && close(fd) == 0;
  if (!ok) {
    if (done != n) close(fd);
    unlinkat(dir, name.c_str(), 0);
    return 0;
  }
  return 1;
}

// A new side file of this thread in the spool folder, under the next free counter value.
std::string WriteSideFile(const u8* bytes, size_t n, const char* suffix) {
  const std::string folder = ExchangeSpoolFolder();
  plat::UniqueFd dir;
  if (!OpenExchangeSpoolFolder(true, &dir).ok()) return {};
  const u32 pid = static_cast<u32>(plat::CurrentProcessId());
  const u32 tid = static_cast<u32>(plat::CurrentThreadId());
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const std::string name = SideFileName(pid, tid, NextSideFileCounter(), suffix);
    const int r = WriteNewFile(dir.Get(), name, bytes, n);
    // Only an existing name (-1) leads to another attempt, which draws a new counter value; any
    // other failure ends the loop at once with an empty path.
    if (r >= 0) return r == 1 ? folder + "/" + name : std::string();
  }
  return {};
}

bool IsSpoolPath(const std::string& path, const char* suffix) {
  const std::string folder = ExchangeSpoolFolder();
  // The slash test keeps a sibling such as "<spool>x/..." from passing as a prefix match.
  if (path.size() <= folder.size() + 1 || path.compare(0, folder.size(), folder) != 0 || path[folder.size()] != '/') {
    return false;
  }
  return IsSideFileName(path.substr(folder.size() + 1), suffix);
}

}  // namespace

// fetch_add returns the old value, so the first caller gets 1. Relaxed order is enough because
// only distinct values matter, not the order of other memory.
u32 NextSideFileCounter() { return g_side_counter.fetch_add(1, std::memory_order_relaxed) + 1; }

std::string WriteRequestSideFile(const u8* bytes, size_t n, u32 pid, u32 tid, u32 counter) {
  const std::string folder = ExchangeSpoolFolder();
  plat::UniqueFd dir;
  if (!OpenExchangeSpoolFolder(true, &dir).ok()) return {};
  const std::string name = SideFileName(pid, tid, counter, ".reqdata");
  return WriteNewFile(dir.Get(), name, bytes, n) == 1 ? folder + "/" + name : std::string();
}

std::string WriteRequestSideFile(const u8* bytes, size_t n) { return WriteSideFile(bytes, n, ".reqdata"); }
std::string WriteReplySideFile(const u8* bytes, size_t n) { return WriteSideFile(bytes, n, ".replydata"); }

bool IsSpoolReplyPath(const std::string& path) { return IsSpoolPath(path, ".replydata"); }
bool IsSpoolRequestPath(const std::string& path) { return IsSpoolPath(path, ".reqdata"); }

// The piece a reply file is read in: small enough to stay in the processor's cache between the read and
// the copy out of it.
constexpr size_t kReplyFileChunk = 128u << 10;

bool TakeReplyFile(const std::string& path, size_t max_bytes, std::vector<u8>* out) {
  out->clear();
  plat::UniqueFd dir;
  if (!IsSpoolReplyPath(path) || !OpenExchangeSpoolFolder(false, &dir).ok()) return false;
  const std::string name = SpoolFileName(path);
  // O_NONBLOCK keeps the open from hanging on a FIFO planted under a valid name; the regular-file
  // test below then rejects it.
  const int fd = openat(dir.Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  // The checks use the open descriptor, so they describe the very file that is read. Another
  // user's file is accepted only when a runtime group is set.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_uid != geteuid() && plat::RuntimeGroup() < 0) ||
      static_cast<u64>(st.st_size) > max_bytes) {
    close(fd);
    return false;
  }
  // Read through a small buffer of this thread and appended: sizing the reply first would zero every
  // byte of it before the read wrote it over, one more pass over a reply of megabytes.
  const size_t size = static_cast<size_t>(st.st_size);
  thread_local std::unique_ptr<u8[]> chunk;
  if (chunk == nullptr) chunk = std::make_unique_for_overwrite<u8[]>(kReplyFileChunk);
  out->reserve(size);
  while (out->size() < size) {
    // A 300 KiB file takes at least three reads, of up to 128, 128 and 44 KiB; bytes added after
    // the size was taken are not read.
    const ssize_t r = read(fd, chunk.get(), std::min(kReplyFileChunk, size - out->size()));
    if (r <= 0) break;
    out->insert(out->end(), chunk.get(), chunk.get() + r);
  }
  const bool whole = out->size() == size;
  close(fd);
  if (!whole) {
    out->clear();
    return false;
  }
  // Deleted only after a complete read, so a failed take leaves the file in place.
  unlinkat(dir.Get(), name.c_str(), 0);
  return true;
}

void RemoveSpoolFile(const std::string& path) {
  plat::UniqueFd dir;
  if (path.empty() || !(IsSpoolReplyPath(path) || IsSpoolRequestPath(path)) || !OpenExchangeSpoolFolder(false, &dir).ok()) {
    return;
  }
  unlinkat(dir.Get(), SpoolFileName(path).c_str(), 0);
}

int RemoveSideFilesOfEndedProcesses(u32 reply_grace_ms) {
  plat::UniqueFd checked;
  if (!OpenExchangeSpoolFolder(false, &checked).ok()) return 0;
  // Ownership passes to the directory stream: closedir closes the descriptor, and only a failed
  // fdopendir leaves it to be closed by hand.
  const int dir_fd = checked.Release();
  DIR* dir = fdopendir(dir_fd);
  if (dir == nullptr) {
    close(dir_fd);
    return 0;
  }
  const u32 self = static_cast<u32>(plat::CurrentProcessId());
  const plat::WallTime now = plat::WallClockNow();
  int removed = 0;
  while (dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    const bool request_file = IsSideFileName(name, ".reqdata");
    if (!request_file && !IsSideFileName(name, ".replydata")) continue;
    const u64 pid = std::strtoull(name.c_str() + 6, nullptr, 10);  // after "QETfr_"
    // The name pattern admits ten-digit values above the u32 range, so they are dropped before the
    // cast could turn them into some other process's id.
    if (pid == 0 || pid > 0xFFFFFFFFu || pid == self || plat::ProcessIsAlive(static_cast<plat::ProcessId>(pid))) continue;
    struct stat st {};
    if (fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
      continue;
    }
    // The nanosecond part may be negative: from 8.7 s to 10.2 s gives 2000 - 500 = 1500 ms.
    const i64 age_ms = (now.seconds - st.st_mtim.tv_sec) * 1000 + (static_cast<i64>(now.nanoseconds) - st.st_mtim.tv_nsec) / 1000000;
    if (!request_file && age_ms < static_cast<i64>(reply_grace_ms)) continue;
    if (unlinkat(dir_fd, e->d_name, 0) == 0) ++removed;
  }
  closedir(dir);
  return removed;
}

bool RemoveUntakenReplyFile(const std::string& path) {
  plat::UniqueFd dir;
  if (!IsSpoolReplyPath(path) || !OpenExchangeSpoolFolder(false, &dir).ok()) return false;
  // Also false when the file is already gone, for instance because TakeReplyFile deleted it.
  return unlinkat(dir.Get(), SpoolFileName(path).c_str(), 0) == 0;
}

}  // namespace lw::exchange
