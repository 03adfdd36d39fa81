/*
 * Makes a ring in a shared file mapping that keeps no name on disk, appends records to it, and
 * clears away trace files that a dead process left under a name. Start does the whole setup under
 * its lock and raises started_ last; ring and Append test that flag first and take no lock here.
 * Start and SweepTraceFiles resolve the folder afresh at each call and give up when there is none.
 * The destructor takes no lock, so no thread may still be appending by then.
 */
#include "exchange/debug/debug_trace_ring.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "exchange/debug/debug_trace_text.h"
#include "exchange/diagnostics/diagnostic_files.h"
#include "exchange/ring/mapped_rings.h"
#include "exchange/ring/ring_records.h"
#include "platform/shared_memory.h"
#include "platform/thread_id.h"

namespace lw::exchange {

namespace {

bool IsPowerOfTwo(u32 v) { return v != 0 && (v & (v - 1)) == 0; }

std::string FolderPath() {
  char path[4096];
  return DiagnosticPath(".", path, sizeof path) ? std::string(path) : std::string();
}

// A named file made anew (a stale file of ours under the name is replaced) and unlinked at once.
int CreateThenUnlink(const std::string& folder, const std::string& name) {
  const std::string path = folder + "/" + name;
  // The first attempt may only clear a stale file and the second then creates; if the name is
  // taken again in between, the call fails.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // O_EXCL fails on any existing name, even a symbolic link, so the descriptor always belongs to
    // a new file.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::unlink(path.c_str());
      return fd;
    }
    struct stat st {};
    // errno is tested before lstat can overwrite it. A link, a folder or another user's file under
    // the name is left alone and ends the call.
    if (errno != EEXIST || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
      return -1;
    }
    ::unlink(path.c_str());
  }
  return -1;
}

}  // namespace

// Pattern characters are replaced too, so SweepTraceFiles can put the result into its fnmatch
// pattern: "a/b*c" becomes "a_b_c".
std::string FileNamePrefix(const std::string& prefix) {
  std::string out = prefix;
  for (char& c : out) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '_' || c == '-';
    if (!keep) c = '_';
  }
  return out;
}

u64 DebugTraceRing::MapSizeFor(u32 size, u32 page) {
  // With 4096-byte pages, a size of 65536 gives 65600, which is 64 past a page end, so the result
  // is 65600 + 4096 - 64 = 69632, or 17 pages.
  const u64 bytes = static_cast<u64>(size) + 64;
  return bytes + page - bytes % page;
}

DebugTraceRing::~DebugTraceRing() {
  if (view_ != nullptr) {
    DropMappedRings(view_);
    plat::UnmapSharedView(view_, map_size_);
  }
  if (fd_ >= 0) ::close(fd_);
}

bool DebugTraceRing::Start(const char* name, const std::string& prefix, u32 size) {
  std::lock_guard<std::mutex> hold(start_lock_);
  if (started() || fd_ >= 0) return false;
  // The upper bound also keeps the mapping size within the 32 bits of map_size_.
  if (!IsPowerOfTwo(size) || size < 64 || size > kMaxSize) return false;
  const i64 page = sysconf(_SC_PAGESIZE);
  const u64 map_size = MapSizeFor(size, page > 0 ? static_cast<u32>(page) : 4096u);
  const std::string folder = FolderPath();
  if (folder.empty()) return false;
  // Not every file system supports O_TMPFILE; where this fails, a named file is made and unlinked
  // instead.
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::string file = IsBareFileName(name) ? std::string(name) : std::string();
    if (file.empty()) {
      char made[160];
      std::snprintf(made, sizeof made, "%s_%u_%u_trace.dat", FileNamePrefix(prefix).c_str(),
                    static_cast<unsigned>(plat::CurrentProcessId()), static_cast<unsigned>(plat::CurrentThreadId()));
      file = made;
    }
    fd = CreateThenUnlink(folder, file);
  }
  if (fd < 0) return false;
  // The file must reach the full mapping size first, as touching a mapped page past its end raises
  // SIGBUS.
  if (::ftruncate(fd, static_cast<off_t>(map_size)) != 0) {
    ::close(fd);
    return false;
  }
  void* view = mmap(nullptr, map_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (view == MAP_FAILED) {
    ::close(fd);
    return false;
  }
  // The members are set only after the last step that can fail, so a failed Start leaves the
  // object unchanged and may be tried again.
  view_ = static_cast<u8*>(view);
  fd_ = fd;
  ring_size_ = size;
  map_size_ = static_cast<u32>(map_size);
  Ring::Init(reinterpret_cast<RingHeader*>(view_ + size), view_, size);
  // Kept like the mall's rings, so that each page's first write is paid once, not on every append.
  const Ring kept(reinterpret_cast<RingHeader*>(view_ + size), view_, view_, view_ + map_size_);
  KeepMappedRings(view_, map_size_, &kept, 1);
  // Pairs with the acquire load in started(): a thread that sees true also sees the members and
  // the header written above.
  started_.store(true, std::memory_order_release);
  return true;
}

Ring DebugTraceRing::ring() const {
  if (!started()) return Ring(nullptr, nullptr, nullptr, nullptr);
  return Ring(reinterpret_cast<RingHeader*>(view_ + ring_size_), view_, view_, view_ + map_size_);
}

i32 DebugTraceRing::Append(const records::QornLibClient& record) {
  if (!started()) return 0;
  Ring r = ring();
  return AppendRecord(r, record, 0, nullptr);
}

u32 SweepTraceFiles(const std::string& prefix, u32 max) {
  const std::string folder = FolderPath();
  if (folder.empty()) return 0;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return 0;
  const std::string pattern = FileNamePrefix(prefix) + "_*_*_trace.dat";
  const int dfd = dirfd(dir);
  u32 removed = 0;
  while (removed < max) {
    const dirent* entry = readdir(dir);
    if (entry == nullptr) break;
    if (fnmatch(pattern.c_str(), entry->d_name, FNM_PERIOD) != 0) continue;
    struct stat st {};
    // Going through the folder's descriptor keeps the check and the removal in the folder that was
    // listed, and a link is judged as itself.
    if (fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (unlinkat(dfd, entry->d_name, 0) == 0) ++removed;
  }
  closedir(dir);
  return removed;
}

}  // namespace lw::exchange
