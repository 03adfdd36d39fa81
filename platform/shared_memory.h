// Named shared memory: the stand-in for named file mappings with "Global\" and local names.
//
// Names. Every name lives in the namespace of its user: "Global\X" becomes the POSIX object "/u<uid>.X"
// ("/g<gid>.X" when shared with a group, see ShmAccess), a local "X" becomes "/l.<uid>.X", so that the
// objects of different users never meet. ':', '\' and '/' in X become '.'; names longer than the system
// allows keep a prefix and get a hash of the whole name.
//
// Lifetime. A POSIX object outlives its users, where our segments must die with their last user.
// Every user holds a shared flock on the object while it has it mapped; an opener that can take the
// flock exclusively knows nobody else uses the object, so a segment left behind by ended (or killed)
// processes is treated as absent: zero-filled and laid out afresh, or, when only opening, not found.
//
// Access. Objects are created owner-only (0600), or 0660 with a named group for cross-user use. Anyone on
// the machine can make an object under any name, ours included. A name already taken by an object we must
// not use (another user's, or one with wider rights than asked for) sends the process to a private name
// of its user ("<name>.p<uid>.<16 hex>", a keyed hash whose key lies in the user's runtime folder, so
// that every process of the user derives it alike and nobody else can), and says so in a trace. When
// that cannot be had (no usable runtime folder, a group-shared object) the open fails with an error that
// names the object and its owner.
//
// Shrinking. A group-shared view is watched (platform/shared_memory_guard.h): when another member cuts
// the segment short, the view turns into private zeros and lost() reports it, instead of SIGBUS.
//
// Instances. Test processes put an instance prefix before every name so that tests running side by side
// never meet in the shared-memory folder. Products set none, and the prefix never comes from a
// product's environment: a test hands it to the helper programs it starts as an argument.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "platform/status.h"
#include "platform/types.h"
#include "platform/unique_fd.h"

namespace plat {

struct ShmAccess;

// The POSIX object name (with its leading '/') for one of our segment names, in the namespace of this
// user (or of the group `access` shares it with). The one place names are made: sweeps and tests use it.
std::string ShmObjectName(std::string_view name, const ShmAccess& access);

// The folder where POSIX objects appear as files.
inline constexpr const char* kShmFolder = "/dev/shm";

// The instance prefix put before every object name of this process (empty in products). Characters
// outside [A-Za-z0-9._-] are dropped and at most 63 are kept. Set it before the first segment opens.
void SetShmInstancePrefix(std::string_view prefix);
std::string ShmInstancePrefix();

// Where the traces of this layer go (a squatted name, a lost view); null restores standard error.
using ShmTraceFn = void (*)(const std::string& line);
void SetShmTraceSink(ShmTraceFn sink);

// Removes the objects of our user named `<stem><pid>` (with the instance prefix, and with or without
// a private-name suffix) whose process has ended and that nobody holds any longer. `stem` is a segment
// name ("Global\\JovpIndex_"); the pid is decimal or, with `hex_pid`, hexadecimal. Returns how many went.
int RemoveSegmentsOfEndedProcesses(std::string_view stem, bool hex_pid);
// The same for names that go on after the pid: the character after it is one of `more_after_pid`.
int RemoveSegmentsOfEndedProcesses(std::string_view stem, bool hex_pid, std::string_view more_after_pid);

// Enters the pages of [begin, begin + bytes) of a shared view into this process's page tables now, so
// that their first touch later takes no page fault (each costs tens of microseconds on some machines).
// Best effort: an old kernel, or a view cut short, leaves the pages to be faulted in as usual.
void PrefaultShared(void* begin, size_t bytes);

// Unmaps a shared view and counts it: after it another mapping may come to lie at the same address.
// SharedMemory::Close unmaps through it; so does any other owner of a shared view that something in the
// process may know by its address.
void UnmapSharedView(void* begin, size_t bytes);
// How many views UnmapSharedView has unmapped in this process so far: a table keyed by a view's
// address keeps the count its entry was made under and believes the entry only while the count stands.
u64 SharedViewsUnmapped();

enum class ShmMode { kOpenOrCreate, kOpenExisting };

struct ShmAccess {
  // Permission bits for a new object: 0600, or 0660 together with `group`.
  u32 mode = 0600;
  // Group given to a new object when mode grants group rights; -1 keeps the creator's group. With a
  // group, an object of another user of that group (and no wider rights) is accepted too.
  i64 group = -1;
};

inline std::string ShmObjectName(std::string_view name) { return ShmObjectName(name, ShmAccess()); }

class SharedMemory {
 public:
  // Called once, under the exclusive flock, on a new (or reset) segment: already zero-filled.
  using LayOut = std::function<void(u8* data, size_t size)>;

  SharedMemory() = default;
  ~SharedMemory() { Close(); }
  SharedMemory(SharedMemory&& other) noexcept;
  SharedMemory& operator=(SharedMemory&& other) noexcept;
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;

  // Opens (and with kOpenOrCreate creates) the named segment of `size` bytes and maps it read-write.
  // An existing segment smaller than `size` is refused (mapping past its end would fault). A name held
  // by an object we must not use is replaced by a private name (see above).
  static Status Open(std::string_view name, size_t size, ShmMode mode, SharedMemory* out,
                     const LayOut& lay_out = nullptr, const ShmAccess& access = ShmAccess());

  // A new unnamed segment (memfd), zero-filled; other processes can reach it only through the descriptor.
  static Status CreateAnonymous(size_t size, SharedMemory* out);

  // Removes the name (users that have it mapped keep their view), and the private name our processes
  // moved to when it was taken; another user's object under the name is left to its owner.
  static Status Unlink(std::string_view name, const ShmAccess& access = ShmAccess());
  // Removes the name of our user's object only when nobody holds it (the last user is gone): true when
  // removed.
  static bool UnlinkIfUnheld(std::string_view name);

  u8* data() const { return data_; }
  size_t size() const { return size_; }
  bool valid() const { return data_ != nullptr; }
  // Whether this open laid out the segment (new, or left by ended processes and reset).
  bool created() const { return created_; }
  // Whether another process cut the segment short under this view (it now reads as private zeros).
  bool lost() const;
  // The POSIX name actually used (a private one when the asked name was taken); empty when closed.
  const std::string& posix_name() const { return posix_name_; }
  // The descriptor that keeps the segment and its shared flock (-1 when closed).
  int fd() const { return fd_.Get(); }

  // Unmaps and drops this user's hold. With `unlink_if_last`, the name is removed when no other user
  // holds the segment any longer.
  void Close(bool unlink_if_last = false);

  // Gives up ownership without unmapping: the view and its hold live until the process ends. For the
  // process-wide singletons that are never closed.
  u8* Leak();

 private:
  u8* data_ = nullptr;
  size_t size_ = 0;
  UniqueFd fd_;
  bool created_ = false;
  bool guarded_ = false;
  std::string posix_name_;
};

}  // namespace plat
