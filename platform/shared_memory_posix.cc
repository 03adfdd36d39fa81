#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/clock.h"
#include "platform/keyed_hash.h"
#include "platform/process_alive.h"
#include "platform/runtime_folder.h"
#include "platform/shared_memory.h"
#include "platform/shared_memory_guard.h"

namespace plat {
namespace {

constexpr std::string_view kGlobalPrefix = "Global\\";
// NAME_MAX is 255; leave room for the leading '/' handling and a hash suffix.
constexpr size_t kMaxObjectName = 255;
constexpr size_t kKeptPrefix = 200;

std::atomic<bool> g_global_refused{false};

// Constant-initialised, so that it is usable from any static initialiser; written once, before use.
char g_instance_prefix[64] = {};
std::atomic<ShmTraceFn> g_trace_sink{nullptr};

void Trace(const std::string& line) {
  if (ShmTraceFn sink = g_trace_sink.load(std::memory_order_acquire)) {
    sink(line);
    return;
  }
  std::fprintf(stderr, "%s\n", line.c_str());
}

// The key of this user's private names: 16 random bytes in the runtime folder, made by the first process
// that needs them and read by the others (the folder is checked and private, so nobody else learns it).
constexpr const char* kNameKeyFile = "shm-names.key";
constexpr size_t kNameKeyBytes = 16;

std::mutex g_key_mutex;
std::string g_key_folder;  // the runtime folder the cached key came from, under g_key_mutex
u8 g_key[kNameKeyBytes];
std::string g_no_key_folder;  // a folder seen without a key, and when, under g_key_mutex
u64 g_no_key_since = 0;

Status ReadNameKey(int dir, u8* key) {
  UniqueFd fd(::openat(dir, kNameKeyFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return ErrnoStatus(std::string("open ") + kNameKeyFile);
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      st.st_size != static_cast<off_t>(kNameKeyBytes) || ::pread(fd.Get(), key, kNameKeyBytes, 0) != static_cast<ssize_t>(kNameKeyBytes)) {
    return Status::FromErrno(EINVAL, std::string(kNameKeyFile) + " is not a key file of ours");
  }
  return Status::Ok();
}

Status MakeNameKey(int dir, u8* key) {
  RandomBytes(std::span<u8>(key, kNameKeyBytes));  // the process clock's: the kernel's generator in production
  // Written whole under a name of this process, then given its real name only when that is free: a
  // reader never sees half a key, and two makers agree on the first one.
  const std::string temp = std::string(kNameKeyFile) + "." + std::to_string(::getpid());
  (void)::unlinkat(dir, temp.c_str(), 0);
  UniqueFd fd(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return ErrnoStatus("create " + temp);
  const bool written = ::write(fd.Get(), key, kNameKeyBytes) == static_cast<ssize_t>(kNameKeyBytes) && fd.Close();
  const bool linked = written && ::linkat(dir, temp.c_str(), dir, kNameKeyFile, 0) == 0;
  const int err = errno;
  (void)::unlinkat(dir, temp.c_str(), 0);
  if (linked) return Status::Ok();
  if (written && err == EEXIST) return ReadNameKey(dir, key);
  return Status::FromErrno(err, std::string("make ") + kNameKeyFile);
}

// The user's key; `make`: make it (and the runtime folder) when there is none yet.
Status NameKey(u8* key, bool make) {
  const std::string folder = RuntimeFolder();
  std::lock_guard<std::mutex> hold(g_key_mutex);
  if (!g_key_folder.empty() && g_key_folder == folder) {
    std::memcpy(key, g_key, kNameKeyBytes);
    return Status::Ok();
  }
  // Looking without making happens on every miss of a name: a folder found without a key is not looked
  // at again for a second.
  const u64 now = MonotonicNs();
  if (!make && g_no_key_folder == folder && now - g_no_key_since < 1000000000ull) {
    return Status::FromErrno(ENOENT, folder + ": no key yet");
  }
  UniqueFd dir;
  Status s = OpenRuntimeFolder(make, &dir);
  if (s.ok()) s = ReadNameKey(dir.Get(), key);
  if (make && !s.ok() && s.os_error() == ENOENT && dir.valid()) s = MakeNameKey(dir.Get(), key);
  if (!make && !s.ok()) {
    g_no_key_folder = folder;
    g_no_key_since = now;
  }
  if (!s.ok()) return Status::FromErrno(s.os_error(), folder + ": " + s.message());
  std::memcpy(g_key, key, kNameKeyBytes);
  g_key_folder = folder;
  return Status::Ok();
}

// The private name of this user for `posix_name`: only processes that know the user's key can work it
// out, so nobody else can take it first.
Status PrivateName(const std::string& posix_name, std::string* out, bool make_key = true) {
  u8 key[kNameKeyBytes];
  if (Status s = NameKey(key, make_key); !s.ok()) return s;
  char suffix[48];
  std::snprintf(suffix, sizeof suffix, ".p%" PRIu32 ".%016" PRIx64, static_cast<u32>(::geteuid()),
                KeyedHash64(key, posix_name));
  *out = posix_name + suffix;
  return Status::Ok();
}

bool GroupShared(const ShmAccess& access) { return access.group >= 0 && (access.mode & 0070) != 0; }

// The private name of `asked` when this user's processes already meet there (its name was taken
// earlier, and may have been given back since): the object at the name is ours.
bool PrivateInUse(const std::string& asked, std::string* out) {
  std::string name;
  if (!PrivateName(asked, &name, /*make_key=*/false).ok()) return false;
  struct stat st {};
  if (::lstat((kShmFolder + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return false;
  *out = name;
  return true;
}

u64 Fnv1a64(std::string_view s, u64 basis) {
  u64 h = basis;
  for (char c : s) {
    h ^= static_cast<u8>(c);
    h *= 0x100000001b3ull;
  }
  return h;
}

bool IsGlobal(std::string_view name) { return name.substr(0, kGlobalPrefix.size()) == kGlobalPrefix; }

// The path of a POSIX object in the file system, for identity checks.
std::string ObjectPath(const std::string& posix_name) { return kShmFolder + posix_name; }

// Whether the name still leads to the object open on `fd`: an opener that raced with a last user's
// unlink holds an orphan and must start again.
bool NameStillRefersTo(int fd, const std::string& posix_name) {
  struct stat by_fd {}, by_name {};
  if (::fstat(fd, &by_fd) != 0) return false;
  if (::lstat(ObjectPath(posix_name).c_str(), &by_name) != 0) return false;
  return by_fd.st_dev == by_name.st_dev && by_fd.st_ino == by_name.st_ino;
}

Status CheckOwnership(int fd, const ShmAccess& access, const std::string& posix_name) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return ErrnoStatus("fstat " + posix_name);
  // Another user's object is acceptable only when it is shared through the agreed group.
  const bool shared_by_group = access.group >= 0 && (access.mode & 0070) != 0 &&
                               static_cast<i64>(st.st_gid) == access.group;
  if (st.st_uid != ::geteuid() && !shared_by_group) {
    return Status::FromErrno(EACCES, "shared memory owned by another user (uid " + std::to_string(st.st_uid) +
                                         "): " + posix_name);
  }
  auto allowed = static_cast<mode_t>(access.mode & 0777);
  if ((st.st_mode & 0777 & ~allowed) != 0) return Status::FromErrno(EACCES, "shared memory with too wide rights: " + posix_name);
  return Status::Ok();
}

}  // namespace

void SetShmInstancePrefix(std::string_view prefix) {
  size_t n = 0;
  for (char c : prefix) {
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '_' || c == '-';
    if (kept && n + 1 < sizeof g_instance_prefix) g_instance_prefix[n++] = c;
  }
  g_instance_prefix[n] = '\0';
}

std::string ShmInstancePrefix() { return g_instance_prefix; }

void SetShmTraceSink(ShmTraceFn sink) { g_trace_sink.store(sink, std::memory_order_release); }

std::string ShmObjectName(std::string_view name, const ShmAccess& access) {
  std::string out = "/";
  out += g_instance_prefix;
  char prefix[32];
  if (IsGlobal(name)) {
    name.remove_prefix(kGlobalPrefix.size());
    // The namespace of the user, or of the group that shares the object.
    if (GroupShared(access)) {
      std::snprintf(prefix, sizeof prefix, "g%" PRIu32 ".", static_cast<u32>(access.group));
    } else {
      std::snprintf(prefix, sizeof prefix, "u%" PRIu32 ".", static_cast<u32>(::geteuid()));
    }
  } else {
    std::snprintf(prefix, sizeof prefix, "l.%" PRIu32 ".", static_cast<u32>(::geteuid()));
  }
  out += prefix;
  for (char c : name) {
    out += (c == ':' || c == '\\' || c == '/' || c == '\0') ? '.' : c;
  }
  // "/", "/." and "/.." are not usable object names.
  if (out == "/" || out == "/." || out == "/..") out += "_";
  if (out.size() > kMaxObjectName) {
    char hash[40];
    std::snprintf(hash, sizeof hash, ".%016" PRIx64 "%016" PRIx64, Fnv1a64(out, 0xcbf29ce484222325ull),
                  Fnv1a64(out, 0x84222325cbf29ce4ull));
    out.resize(kKeptPrefix);
    out += hash;
  }
  return out;
}

SharedMemory::SharedMemory(SharedMemory&& other) noexcept { *this = std::move(other); }

SharedMemory& SharedMemory::operator=(SharedMemory&& other) noexcept {
  if (this != &other) {
    Close();
    data_ = other.data_;
    size_ = other.size_;
    fd_ = std::move(other.fd_);
    created_ = other.created_;
    guarded_ = other.guarded_;
    posix_name_ = std::move(other.posix_name_);
    other.guarded_ = false;
    other.data_ = nullptr;
    other.size_ = 0;
    other.created_ = false;
  }
  return *this;
}

namespace {

// Opens one POSIX object. Sets *unusable when the name is held by an object we must not use.
Status OpenObject(const std::string& posix_name, size_t size, ShmMode mode, const ShmAccess& access,
                  UniqueFd* out_fd, bool* out_alone, bool* unusable) {
  auto create_mode = static_cast<mode_t>(access.mode & 0777);
  // A few rounds only: each restart means another process removed the name under us.
  for (int round = 0; round < 8; ++round) {
    UniqueFd fd;
    bool made_here = false;
    if (mode == ShmMode::kOpenOrCreate) {
      fd.Reset(::shm_open(posix_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, create_mode));
      if (fd.valid()) {
        made_here = true;
        // The umask must not narrow (or, with a group, the creator's group decide) the agreed rights.
        if (access.group >= 0 &&
            ::fchown(fd.Get(), static_cast<uid_t>(-1), static_cast<gid_t>(access.group)) != 0) {
          Status s = ErrnoStatus("fchown " + posix_name);
          fd.Reset();
          ::shm_unlink(posix_name.c_str());
          return s;
        }
        (void)::fchmod(fd.Get(), create_mode);
      } else if (errno != EEXIST) {
        return ErrnoStatus("shm_open " + posix_name);
      }
    }
    if (!fd.valid()) {
      fd.Reset(::shm_open(posix_name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0));
      if (!fd.valid()) {
        if (errno == ENOENT && mode == ShmMode::kOpenOrCreate) continue;  // removed meanwhile
        // Another user's object that we may not even open is held against us just the same.
        if (errno == EACCES) *unusable = true;
        return ErrnoStatus("shm_open " + posix_name);
      }
    }
    if (Status s = CheckOwnership(fd.Get(), access, posix_name); !s.ok()) {
      *unusable = true;
      return s;
    }

    // Exclusive hold without waiting means no other user: the segment is new or abandoned.
    bool alone = ::flock(fd.Get(), LOCK_EX | LOCK_NB) == 0;
    if (!alone) {
      while (::flock(fd.Get(), LOCK_SH) != 0) {
        if (errno != EINTR) return ErrnoStatus("flock " + posix_name);
      }
    }
    if (!NameStillRefersTo(fd.Get(), posix_name)) continue;
    if (alone && mode == ShmMode::kOpenExisting && !made_here) {
      // Only ended processes used it: such a segment counts as gone. The name goes while we still hold
      // the exclusive lock, so no opener can take it up in between.
      ::shm_unlink(posix_name.c_str());
      return Status::FromErrno(ENOENT, "shm_open " + posix_name);
    }

    if (alone) {
      // New or reset: truncate to zero first so that old content never survives.
      if (::ftruncate(fd.Get(), 0) != 0 || ::ftruncate(fd.Get(), static_cast<off_t>(size)) != 0) {
        return ErrnoStatus("ftruncate " + posix_name);
      }
    } else {
      // Mapping past the end of the object would fault on first touch.
      struct stat st {};
      if (::fstat(fd.Get(), &st) != 0 || st.st_size < 0 || static_cast<u64>(st.st_size) < size) {
        return Status::FromErrno(EINVAL, "shared memory smaller than expected: " + posix_name);
      }
    }
    *out_fd = std::move(fd);
    *out_alone = alone;
    return Status::Ok();
  }
  return Status::FromErrno(EAGAIN, "shared memory name keeps disappearing: " + posix_name);
}

}  // namespace

Status SharedMemory::Open(std::string_view name, size_t size, ShmMode mode, SharedMemory* out,
                          const LayOut& lay_out, const ShmAccess& access) {
  if (out == nullptr || size == 0) return Status::Error("shared memory: no output or zero size");
  out->Close();
  if (IsGlobal(name) && g_global_refused.load()) {
    return Status::FromErrno(EACCES, "global namespace refused for " + std::string(name));
  }
  const std::string asked = ShmObjectName(name, access);
  std::string posix_name = asked;
  UniqueFd fd;
  bool alone = false;
  bool unusable = false;
  Status s = OpenObject(posix_name, size, mode, access, &fd, &alone, &unusable);
  // A name found free (or free again) while this user's processes meet under its private name: they
  // stay there, so that nobody splits them by giving the name back.
  std::string in_use;
  const bool may_be_elsewhere = !GroupShared(access) && (s.ok() ? alone : s.os_error() == ENOENT);
  if (may_be_elsewhere && PrivateInUse(asked, &in_use)) {
    if (s.ok()) {
      ::shm_unlink(posix_name.c_str());  // made (or reset) here under the exclusive hold: nobody else has it
      fd.Reset();
    }
    posix_name = in_use;
    bool private_unusable = false;
    s = OpenObject(posix_name, size, mode, access, &fd, &alone, &private_unusable);
    if (!s.ok()) return s;
  }
  if (!s.ok()) {
    if (!unusable) return s;
    // Someone else holds our name: this user's processes meet under a name only they can work out. A
    // group-shared name has no such fall-back; the error names the object.
    Status named = GroupShared(access) ? Status::Error("no private name for a group-shared object")
                                       : PrivateName(asked, &posix_name);
    if (!named.ok()) {
      return Status::FromErrno(s.os_error(), s.message() + "; no private name either (" + named.message() + ")");
    }
    Trace("shared memory: " + s.message() + "; this process uses " + posix_name + " instead");
    bool private_unusable = false;
    if (Status p = OpenObject(posix_name, size, mode, access, &fd, &alone, &private_unusable); !p.ok()) {
      return Status::FromErrno(p.os_error(), s.message() + "; the private name failed too: " + p.message());
    }
  }

  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.Get(), 0);
  if (p == MAP_FAILED) return ErrnoStatus("mmap " + posix_name);
  out->data_ = static_cast<u8*>(p);
  out->size_ = size;
  out->fd_ = std::move(fd);
  out->created_ = alone;
  out->posix_name_ = posix_name;
  // Members of the group may cut a group-shared segment short under us.
  if ((access.mode & 0070) != 0) out->guarded_ = GuardSharedView(p, size);
  if (alone) {
    if (lay_out) lay_out(out->data_, size);
    // Converting the hold is not atomic; an opener slipping in between finds the layout done and
    // takes a shared hold as well, which blocks any reset.
    (void)::flock(out->fd_.Get(), LOCK_SH);
  }
  return Status::Ok();
}

bool SharedMemory::lost() const { return guarded_ && data_ != nullptr && ShmViewLost(data_); }

int RemoveSegmentsOfEndedProcesses(std::string_view stem, bool hex_pid) {
  return RemoveSegmentsOfEndedProcesses(stem, hex_pid, std::string_view());
}

int RemoveSegmentsOfEndedProcesses(std::string_view stem, bool hex_pid, std::string_view more_after_pid) {
  const std::string prefix = ShmObjectName(stem).substr(1);
  DIR* dir = ::opendir(kShmFolder);
  if (dir == nullptr) return 0;
  const ProcessId self = CurrentProcessId();
  int removed = 0;
  while (dirent* e = ::readdir(dir)) {
    std::string_view entry(e->d_name);
    if (entry.substr(0, prefix.size()) != prefix) continue;
    std::string_view rest = entry.substr(prefix.size());
    size_t digits = 0;
    u64 pid = 0;
    while (digits < rest.size() && digits < (hex_pid ? 8u : 10u)) {
      const char c = rest[digits];
      int v = -1;
      if (c >= '0' && c <= '9') v = c - '0';
      else if (hex_pid && c >= 'a' && c <= 'f') v = c - 'a' + 10;
      if (v < 0) break;
      pid = pid * (hex_pid ? 16 : 10) + static_cast<u64>(v);
      ++digits;
    }
    // The pid ends the name, or a private-name suffix follows it.
    if (digits == 0 || pid > 0xFFFFFFFFu) continue;
    if (digits < rest.size() && rest.substr(digits, 2) != ".p" &&
        more_after_pid.find(rest[digits]) == std::string_view::npos) {
      continue;
    }
    if (pid == self || ProcessIsAlive(static_cast<ProcessId>(pid))) continue;
    const std::string posix_name = "/" + std::string(entry);
    UniqueFd fd(::shm_open(posix_name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.Get(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    // Nobody holds it: remove the name while holding it exclusively, so no opener takes it up between.
    if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0 || !NameStillRefersTo(fd.Get(), posix_name)) continue;
    if (::shm_unlink(posix_name.c_str()) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

Status SharedMemory::CreateAnonymous(size_t size, SharedMemory* out) {
  if (out == nullptr || size == 0) return Status::Error("shared memory: no output or zero size");
  out->Close();
  UniqueFd fd(::memfd_create("rs-shared", MFD_CLOEXEC));
  if (!fd.valid()) return ErrnoStatus("memfd_create");
  if (::ftruncate(fd.Get(), static_cast<off_t>(size)) != 0) return ErrnoStatus("ftruncate memfd");
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.Get(), 0);
  if (p == MAP_FAILED) return ErrnoStatus("mmap memfd");
  out->data_ = static_cast<u8*>(p);
  out->size_ = size;
  out->fd_ = std::move(fd);
  out->created_ = true;
  return Status::Ok();
}

namespace {
bool UnlinkOneIfUnheld(const std::string& posix_name) {
  UniqueFd fd(::shm_open(posix_name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.Get(), &st) != 0 || st.st_uid != ::geteuid()) return false;
  if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0 || !NameStillRefersTo(fd.Get(), posix_name)) return false;
  return ::shm_unlink(posix_name.c_str()) == 0;
}
}  // namespace

bool SharedMemory::UnlinkIfUnheld(std::string_view name) {
  const std::string posix_name = ShmObjectName(name);
  // Where our processes met instead when the name was taken goes the same way.
  std::string private_name;
  const bool moved = PrivateInUse(posix_name, &private_name) && UnlinkOneIfUnheld(private_name);
  return UnlinkOneIfUnheld(posix_name) || moved;
}

Status SharedMemory::Unlink(std::string_view name, const ShmAccess& access) {
  const std::string posix_name = ShmObjectName(name, access);
  // Another user's object under our name is theirs to remove; ours may stand under the private name.
  struct stat st {};
  const bool ours = ::lstat((kShmFolder + posix_name).c_str(), &st) == 0 &&
                    (st.st_uid == ::geteuid() || (GroupShared(access) && static_cast<i64>(st.st_gid) == access.group));
  bool removed = ours && ::shm_unlink(posix_name.c_str()) == 0;
  std::string private_name;
  if (!GroupShared(access) && PrivateInUse(posix_name, &private_name)) {
    removed = ::shm_unlink(private_name.c_str()) == 0 || removed;
  }
  if (!removed) return Status::FromErrno(ours ? errno : ENOENT, "shm_unlink " + posix_name);
  return Status::Ok();
}

void SharedMemory::Close(bool unlink_if_last) {
  if (guarded_) UnguardSharedView(data_);
  guarded_ = false;
  if (data_ != nullptr) UnmapSharedView(data_, size_);
  if (fd_.valid() && unlink_if_last && !posix_name_.empty() && ::flock(fd_.Get(), LOCK_EX | LOCK_NB) == 0 &&
      NameStillRefersTo(fd_.Get(), posix_name_)) {
    ::shm_unlink(posix_name_.c_str());
  }
  fd_.Reset();
  data_ = nullptr;
  size_ = 0;
  created_ = false;
  posix_name_.clear();
}

u8* SharedMemory::Leak() {
  u8* p = data_;
  data_ = nullptr;
  size_ = 0;
  (void)fd_.Release();  // stays open: it carries the shared hold for the rest of the process
  guarded_ = false;  // a kept view stays watched for the rest of the process
  created_ = false;
  posix_name_.clear();
  return p;
}

namespace {
std::atomic<u64> g_views_unmapped{0};
}  // namespace

void UnmapSharedView(void* begin, size_t bytes) {
  // Counted before the address is free: a mapping another thread makes there as soon as it is sees the
  // new count (nothing may use the view being unmapped meanwhile).
  g_views_unmapped.fetch_add(1, std::memory_order_acq_rel);
  ::munmap(begin, bytes);
}

u64 SharedViewsUnmapped() { return g_views_unmapped.load(std::memory_order_acquire); }

void PrefaultShared(void* begin, size_t bytes) {
#ifndef MADV_POPULATE_WRITE
  constexpr int MADV_POPULATE_WRITE = 23;
#endif
  static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t from = reinterpret_cast<uintptr_t>(begin) & ~(page - 1);
  const uintptr_t to = (reinterpret_cast<uintptr_t>(begin) + bytes + page - 1) & ~(page - 1);
  if (bytes == 0 || to <= from) return;
  (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
}

}  // namespace plat

namespace plat::testing {

void SetGlobalNamespaceRefused(bool refused) { g_global_refused.store(refused); }

}  // namespace plat::testing
