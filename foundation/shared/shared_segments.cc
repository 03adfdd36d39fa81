/*
 * Opens shared memory segments and remembers their addresses for the whole process. The named
 * kinds go through OpenKept, and the resulting views are cached in globals under g_mutex, so later
 * calls return the same address. Data blocks are found through the system-wide table, whose walk
 * is also locked against other processes. Record arrays have no name and are looked up in a list
 * private to this process. The sharing group is read at each opening, so it has to be set before
 * the first one.
 */
#include "foundation/shared/shared_segments.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/system/rslock_system2.h"
#include "platform/shared_memory.h"
#include "platform/shared_memory_guard.h"
#include "platform/clock.h"
#include "platform/thread_id.h"
#include "platform/unique_fd.h"

namespace lw::foundation {

namespace {

// Not recursive: SystemWideTableLocked and FindArray expect the caller to hold it, while
// RSProcessDirectory::Get takes it itself and must not be called with it held.
std::mutex g_mutex;  // guards the process-wide views below
u8* g_process_block = nullptr;
u8* g_directory = nullptr;
u8* g_named_block = nullptr;
u8* g_system_table = nullptr;
// Indexed by entry number in the system-wide table, so an entry's view is found without opening
// its segment again.
u8* g_data_views[kSystemWideEntries] = {};

struct RecordArrayInfo {
  u8* base;
  u32 count;
  u64 size;
  plat::UniqueFd fd;  // keeps the segment for as long as the array lives
};
std::vector<RecordArrayInfo> g_record_arrays;  // the arrays this process made, under g_mutex

std::atomic<i64> g_shared_group{-1};

plat::ShmAccess MachineWideAccess() {
  plat::ShmAccess access;
  const i64 gid = g_shared_group.load(std::memory_order_relaxed);
  if (gid >= 0) {
    access.mode = 0660;
    access.group = gid;
  }
  return access;
}

u64 NowSeconds() { return static_cast<u64>(plat::WallClockSeconds()); }

// A view whose segment another member of the sharing group cut short now holds private zeros (the
// platform's guard saw to it instead of a crash): from then on it counts as failed, not as found.
u8* Usable(u8* view) { return view != nullptr && plat::ShmViewLost(view) ? nullptr : view; }

// Opens (or creates) a named segment and keeps it mapped for the rest of the process.
u8* OpenKept(const std::string& name, size_t size, plat::ShmMode mode, const plat::SharedMemory::LayOut& lay_out,
             bool* created = nullptr, bool machine_wide = true, std::string* posix_name = nullptr) {
  plat::SharedMemory shm;
  const plat::ShmAccess access = machine_wide ? MachineWideAccess() : plat::ShmAccess();
  if (!plat::SharedMemory::Open(name, size, mode, &shm, lay_out, access).ok()) return nullptr;
  if (created != nullptr) *created = shm.created();
  if (posix_name != nullptr) *posix_name = shm.posix_name();
  // The mapping is given up by shm here, so the returned address stays valid after shm goes out of
  // scope.
  return shm.Leak();
}

// The header words of a new block; word 0 last, so that a reader that sees it sees the rest.
void LayOutBlock(u8* d, u32 word0) {
  StoreU64(d + 8, NowSeconds());
  StoreU32(d + 16, 1);
  std::atomic_ref<u32>(*reinterpret_cast<u32*>(d)).store(word0, std::memory_order_release);
}

std::string DirectoryName(const std::string& path) { return "Global\\RSGD." + path; }

// Holds the system-wide table's walk lock; an ended holder's lock is taken over.
class TableWalkLock {
 public:
  explicit TableWalkLock(u8* table) : lock_(reinterpret_cast<u64*>(table + kSystemWideLockOffset), 0) {
    // Waits without an upper bound. After a result of 2 from ReleaseIfOwnerDead it tries again at
    // once; otherwise it pauses for 1 ms first.
    while (lock_.TryLock(1000) == 0) {
      if (lock_.ReleaseIfOwnerDead(0) != 2) plat::SleepMs(1);
    }
  }

 private:
  RSLockSystem2 lock_;
};

}  // namespace

void SetSharedSegmentGroup(i64 gid) { g_shared_group.store(gid < 0 ? -1 : gid, std::memory_order_relaxed); }

u32 BitCount(u32 v) { return static_cast<u32>(std::popcount(v)); }

u32 TimeNow32() { return static_cast<u32>(NowSeconds()); }

namespace {
// The block goes with its process: removed when the process that made it ends normally (a killed one
// leaves it to the sweep in RSProcessBlock). A forked child inherits the handler, hence the pid check.
char g_process_block_name[256];
// 0 means that no complete name is stored; no running process has that id, so the exit handler
// then does nothing.
std::atomic<plat::ProcessId> g_process_block_pid{0};

void RemoveProcessBlock() {
  if (g_process_block_pid.load() == plat::CurrentProcessId()) (void)::shm_unlink(g_process_block_name);
}

// Registers the handler once, however often it is called. The pid is set to 0 while the name is
// copied and set again afterwards, so the handler never acts on a half-written name. A name of 256
// characters or more is not stored, as it would not fit with its terminator.
void RemoveProcessBlockAtExit(const std::string& posix_name) {
  static const bool registered = std::atexit(&RemoveProcessBlock) == 0;
  if (!registered || posix_name.size() >= sizeof g_process_block_name) return;
  g_process_block_pid.store(0);
  std::memcpy(g_process_block_name, posix_name.c_str(), posix_name.size() + 1);
  g_process_block_pid.store(plat::CurrentProcessId());
}
}  // namespace

u8* RSProcessBlock() {
  std::lock_guard<std::mutex> guard(g_mutex);
  if (g_process_block == nullptr) {
    char name[48];
    // Pads the pid with zeros to eight digits: 4660 becomes 00001234.
    std::snprintf(name, sizeof name, "Global\\RSGDProcDir.%8.8" PRIx32, plat::CurrentProcessId());
    bool created = false;
    std::string posix_name;
    // No layout function is passed, so a new block stays zero-filled. The false keeps it
    // owner-only even when a sharing group is set.
    g_process_block = OpenKept(name, kProcessBlockBytes, plat::ShmMode::kOpenOrCreate, nullptr, &created, false,
                               &posix_name);
    if (g_process_block != nullptr) RemoveProcessBlockAtExit(posix_name);
    // Blocks of ended processes stay behind as named objects (a killed process never removes its own):
    // the process that makes a new block removes those nobody holds any longer.
    if (created) (void)plat::RemoveSegmentsOfEndedProcesses("Global\\RSGDProcDir.", true);
  }
  return g_process_block;
}

i32 RSProcessDirectory::Open(const char* path, i32 create) {
  if (path == nullptr) return -1;
  std::string full(path);
  if (full.size() >= 260) return -1;
  std::lock_guard<std::mutex> guard(g_mutex);
  // Look for an existing directory of the folder or a parent, creating nothing while probing.
  std::string probe = full;
  // Tries the path itself, then cuts it at the last separator each time. "C:\data\logs" is
  // followed by "C:\data"; the next cut leaves "C:", which is shorter than 4 characters and ends
  // the search.
  for (;;) {
    u8* found = OpenKept(DirectoryName(probe), kBytes, plat::ShmMode::kOpenExisting, nullptr);
    if (found != nullptr) {
      g_directory = found;
      return 0;
    }
    size_t cut = probe.find_last_of("\\/");
    if (cut == std::string::npos) break;
    probe.resize(cut);
    if (probe.size() < 4) break;
  }
  if (create == 0) return -1;
  bool created = false;
  // Another process may have created the directory since the probe. It is then opened as it is,
  // created stays false and the result is 0.
  u8* view = OpenKept(
      DirectoryName(full), kBytes, plat::ShmMode::kOpenOrCreate,
      [](u8* d, size_t) {
        // Word 0 stays 0 until everything else is written. Words 4 and 5 are placeholders for the
        // 64-bit creation time stored at byte 16 next.
        const u32 header[11] = {0, kEntryCount, kHeaderBytes, kEntryBytes, 0, 0, 0, 44, 1, 65535, 3};
        std::memcpy(d, header, sizeof header);
        StoreU64(d + 16, NowSeconds());
        // Entries are numbered from 1: number 1 is at byte 736, number 2 at byte 1399.
        for (u32 k = 1; k <= kEntryCount; ++k) StoreU32(d + kHeaderBytes + (k - 1) * kEntryBytes, k);
        std::atomic_ref<u32>(*reinterpret_cast<u32*>(d)).store(1, std::memory_order_release);
      },
      &created);
  if (view == nullptr) return -1;
  g_directory = view;
  return created ? 1 : 0;
}

u8* RSProcessDirectory::Get() {
  std::lock_guard<std::mutex> guard(g_mutex);
  return Usable(g_directory);
}

// Only the pointer changes; the former view is not unmapped.
void RSProcessDirectory::Set(u8* view) {
  std::lock_guard<std::mutex> guard(g_mutex);
  g_directory = view;
}

u8* RSProcessDirectory::FirstEntry() {
  u8* d = Get();
  return d == nullptr ? nullptr : d + kHeaderBytes;
}

u8* RSProcessDirectory::EndOfEntries() {
  u8* d = Get();
  return d == nullptr ? nullptr : d + kBytes;
}

u8* RSProcessDirectory::OwnEntry() {
  u8* first = FirstEntry();
  if (first == nullptr) return nullptr;
  const u32 pid = plat::CurrentProcessId();
  for (u32 k = 0; k < kEntryCount; ++k) {
    u8* e = first + k * kEntryBytes;
    if (LoadU32(e + 4) == pid) return e;
  }
  return nullptr;
}

u8* RSProcessDirectory::EntryByNumber(const u32* number) {
  u8* first = FirstEntry();
  if (first == nullptr || number == nullptr) return nullptr;
  const u32 k = *number;
  // The entry expected at position k is used only if it still carries that number. Otherwise, and
  // for 0 or 100, the scan below decides.
  if (k >= 1 && k < kEntryCount && LoadU32(first + (k - 1) * kEntryBytes) == k) return first + (k - 1) * kEntryBytes;
  for (u32 i = 0; i < kEntryCount; ++i) {
    u8* e = first + i * kEntryBytes;
    if (LoadU32(e) == k) return e;
  }
  return nullptr;
}

// Once a block is open, name and create no longer matter: every later call with a non-null name
// gets that first block, or null if its view was lost.
u8* RSNamedBlock(const char* name, i32 create) {
  if (name == nullptr) return nullptr;
  std::lock_guard<std::mutex> guard(g_mutex);
  if (g_named_block == nullptr) {
    std::string full = "Global\\RS." + std::string(name) + "." + std::to_string(kNamedBlockBytes);
    g_named_block = OpenKept(full, kNamedBlockBytes, create ? plat::ShmMode::kOpenOrCreate : plat::ShmMode::kOpenExisting,
                             [](u8* d, size_t) { LayOutBlock(d, 3); });
  }
  return Usable(g_named_block);
}

namespace {
// The caller must hold g_mutex. The mark is written before LayOutBlock because that call publishes
// word 0, after which readers may rely on the rest.
u8* SystemWideTableLocked() {
  if (g_system_table == nullptr) {
    g_system_table = OpenKept("RS.SystemWide." + std::to_string(kSystemWideBytes), kSystemWideBytes,
                              plat::ShmMode::kOpenOrCreate, [](u8* d, size_t) {
                                StoreU32(d + 4 * kSystemWideMarkWord, kSystemWideMarkValue);
                                LayOutBlock(d, 3);
                              });
  }
  return g_system_table;
}

u8* OpenDataSegment(const char* segment_name) {
  return OpenKept(segment_name, kDataBlockBytes, plat::ShmMode::kOpenOrCreate, [](u8* d, size_t) { LayOutBlock(d, 1); });
}

// LayOutBlock starts this word at 1, so the first data block opened in a new table brings it to 2.
void CountDataBlockOpen(u8* table) {
  std::atomic_ref<u32>(*reinterpret_cast<u32*>(table + 16)).fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

u8* RSSystemWideTable() {
  std::lock_guard<std::mutex> guard(g_mutex);
  return Usable(SystemWideTableLocked());
}

// Looks the name up in the table and opens its segment, or registers it in the first free entry.
// The view is kept under the entry's index, so this process opens and counts each block once.
u8* RSDataBlock(const char* name) {
  if (name == nullptr || name[0] == '\0') return nullptr;
  const size_t name_len = std::strlen(name);
  if (name_len >= kSystemWideNameBytes) return nullptr;
  char segment_name[kSystemWideSegmentNameBytes + 1];
  // The prefix and suffix take 11 characters and n may be at most 131, so names longer than 120
  // characters are refused here.
  int n = std::snprintf(segment_name, sizeof segment_name, "RSdm.%s.%" PRIu32, name, kDataBlockBytes);
  if (n < 0 || n >= static_cast<int>(kSystemWideSegmentNameBytes)) return nullptr;
  // Separators become dots, so "a/b" gives "RSdm.a.b.35840". The length n stays the same and is
  // used again when the entry is written.
  for (char* p = segment_name; *p != '\0'; ++p) {
    if (*p == ':' || *p == '\\' || *p == '/') *p = '.';
  }

  std::lock_guard<std::mutex> guard(g_mutex);
  u8* table = Usable(SystemWideTableLocked());
  if (table == nullptr) return nullptr;
  // Taken after g_mutex and held until return: search and registration form one step, so two
  // processes cannot both add the same name.
  TableWalkLock walk(table);
  u8* free_entry = nullptr;
  u32 free_index = 0;
  for (u32 i = 0; i < kSystemWideEntries; ++i) {
    u8* e = table + kSystemWideFirstEntry + i * kSystemWideEntryBytes;
    // Other processes wrote these fields: never read past them.
    size_t len = strnlen(reinterpret_cast<const char*>(e), kSystemWideNameBytes);
    if (len == 0) {
      // Only the first gap is remembered and the walk goes on, since the name may still be
      // registered in a later entry.
      if (free_entry == nullptr) {
        free_entry = e;
        free_index = i;
      }
      continue;
    }
    // Comparing lengths first keeps "log" from matching an entry named "logs".
    if (len != name_len || std::memcmp(e, name, len) != 0) continue;
    if (g_data_views[i] == nullptr) {
      char stored[kSystemWideSegmentNameBytes + 1] = {};
      std::memcpy(stored, e + kSystemWideNameBytes, kSystemWideSegmentNameBytes);
      if (std::strcmp(stored, segment_name) != 0) return nullptr;  // damaged entry: not ours to open
      g_data_views[i] = OpenDataSegment(segment_name);
      if (g_data_views[i] == nullptr) return nullptr;
      CountDataBlockOpen(table);
    }
    return Usable(g_data_views[i]);
  }
  if (free_entry == nullptr) return nullptr;
  // Opened before the entry is touched, so a failure leaves the entry free.
  u8* view = OpenDataSegment(segment_name);
  if (view == nullptr) return nullptr;
  // Clearing the entry first leaves both names zero-terminated, as each is shorter than its field.
  std::memset(free_entry, 0, kSystemWideEntryBytes);
  std::memcpy(free_entry + kSystemWideNameBytes, segment_name, static_cast<size_t>(n));
  // The name goes in last because an empty name marks an entry as free: the entry counts as used
  // only once its segment name is complete.
  std::memcpy(free_entry, name, name_len);
  g_data_views[free_index] = view;
  CountDataBlockOpen(table);
  return view;
}

// Computed in 64 bits, so a large count cannot overflow. For 10 records and no extra, raw is 16 +
// 1720 = 1736 and the result 2048; a raw size of exactly 512 gives 1024.
u64 SharedRecordArray::SizeFor(u32 count, u32 extra) {
  u64 raw = kHeaderBytes + 172ull * count + extra;
  return (raw / 512 + 1) * 512;
}

u8* SharedRecordArray::Create(u32 count, u32 extra) {
  const u64 size = SizeFor(count, extra);
  // A size of exactly 2 GiB still passes, and it fits the 32-bit size word of the header.
  if (size > 0x80000000ull) return nullptr;
  plat::SharedMemory shm;
  if (!plat::SharedMemory::CreateAnonymous(static_cast<size_t>(size), &shm).ok()) return nullptr;
  const int fd = shm.fd();
  u8* base = shm.Leak();
  const u32 header[4] = {1, count, static_cast<u32>(size), static_cast<u32>(fd)};
  std::memcpy(base, header, sizeof header);
  std::lock_guard<std::mutex> guard(g_mutex);
  // From here the list entry owns the descriptor and closes it when it is erased.
  g_record_arrays.push_back({base, count, size, plat::UniqueFd(fd)});
  return base;
}

namespace {
// The facts of an array as this process made it: the header lies in shared memory and is not trusted.
const RecordArrayInfo* FindArray(const u8* array) {
  for (const RecordArrayInfo& a : g_record_arrays) {
    if (a.base == array) return &a;
  }
  return nullptr;
}
}  // namespace

// Bounds come from the count remembered at creation, not from the header. Record 2 lies at 16 + 2
// x 168 = byte 352.
u8* SharedRecordArray::Record(const u8* array, i32 i) {
  std::lock_guard<std::mutex> guard(g_mutex);
  const RecordArrayInfo* a = FindArray(array);
  if (a == nullptr || i < 0 || static_cast<u32>(i) >= a->count) return nullptr;
  return a->base + kHeaderBytes + static_cast<u64>(i) * kRecordStride;
}

// This is the end of the records, not of the segment, which is larger because of its reserve and
// rounding.
u8* SharedRecordArray::End(const u8* array) {
  std::lock_guard<std::mutex> guard(g_mutex);
  const RecordArrayInfo* a = FindArray(array);
  if (a == nullptr) return nullptr;
  return a->base + kHeaderBytes + static_cast<u64>(a->count) * kRecordStride;
}

// An address that is not in the list is ignored. The length to unmap comes from the list, so a
// changed header cannot alter it.
void SharedRecordArray::Destroy(u8* array) {
  std::lock_guard<std::mutex> guard(g_mutex);
  for (size_t k = 0; k < g_record_arrays.size(); ++k) {
    if (g_record_arrays[k].base != array) continue;
    ::munmap(array, static_cast<size_t>(g_record_arrays[k].size));
    // Erasing closes the descriptor and moves later entries, so a pointer from FindArray is valid
    // only while g_mutex is held.
    g_record_arrays.erase(g_record_arrays.begin() + static_cast<std::ptrdiff_t>(k));
    return;
  }
}

namespace testing {

// Forgets the named views without unmapping them, so the next calls open the segments again by
// name. Addresses handed out earlier stay mapped, and record arrays are not affected.
void ForgetSharedSegmentViews() {
  std::lock_guard<std::mutex> guard(g_mutex);
  g_process_block = g_directory = g_named_block = g_system_table = nullptr;
  for (u8*& v : g_data_views) v = nullptr;
}

}  // namespace testing

}  // namespace lw::foundation
