#include "foundation/shared/jovp_index.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/process_alive.h"
#include "platform/shared_memory.h"
#include "platform/thread_id.h"
#include "platform/unique_fd.h"

namespace lw::foundation {

std::atomic<uintptr_t*> JovpIndex::view_{nullptr};

namespace {

constexpr u32 kStampPidSlot = JovpIndex::kSlotCount;
constexpr u32 kStampStartSlot = JovpIndex::kSlotCount + 1;
static_assert(JovpIndex::kSlotCount > JovpIndex::kSlotEnvironmentPool);
static_assert((kStampStartSlot + 1) * sizeof(uintptr_t) == JovpIndex::kTableBytes);

std::mutex g_open_mutex;  // one opener per module at a time
plat::UniqueFd g_view_fd;  // keeps the shared hold on the table
// After fork: the parent's table, still mapped, whose slots the child's new table starts from (the
// objects they name were copied into the child along with everything else).
uintptr_t* g_inherited = nullptr;

}  // namespace

struct JovpIndexForkHandler {
  static void OnForkChild() {
    uintptr_t* view = JovpIndex::View();
    if (view == nullptr) return;
    g_inherited = view;
    JovpIndex::ForgetView();
    g_view_fd.Reset();  // the parent keeps its own hold through its descriptor
  }
};

namespace {

struct ForkRegistration {
  ForkRegistration() { pthread_atfork(nullptr, nullptr, &JovpIndexForkHandler::OnForkChild); }
} const g_fork_registration;

uintptr_t StampPid() { return plat::CurrentProcessId(); }
uintptr_t StampStart() { return static_cast<uintptr_t>(plat::ProcessStartTime(plat::CurrentProcessId())); }

bool StampMatches(const uintptr_t* t) {
  return std::atomic_ref<const uintptr_t>(t[kStampPidSlot]).load(std::memory_order_acquire) == StampPid() &&
         std::atomic_ref<const uintptr_t>(t[kStampStartSlot]).load(std::memory_order_acquire) == StampStart();
}

void LayOutFresh(uintptr_t* t) {
  std::memset(t, 0, JovpIndex::kTableBytes);
  if (g_inherited != nullptr) {
    for (u32 i = 1; i < JovpIndex::kSlotCount; ++i) t[i] = g_inherited[i];
  }
  t[kStampPidSlot] = StampPid();
  std::atomic_ref<uintptr_t>(t[kStampStartSlot]).store(StampStart(), std::memory_order_release);
}

// The table goes with its process: the module that laid it out removes its name when the process ends
// normally (a killed process leaves it to the sweep below). A forked child inherits the handler, which
// therefore acts only for the process that made the table.
char g_own_name[256];
std::atomic<plat::ProcessId> g_own_pid{0};

void RemoveOwnTable() {
  if (g_own_pid.load() == plat::CurrentProcessId()) (void)::shm_unlink(g_own_name);
}

void RemoveAtExit(const std::string& posix_name) {
  static const bool registered = std::atexit(&RemoveOwnTable) == 0;
  if (!registered || posix_name.size() >= sizeof g_own_name) return;
  g_own_pid.store(0);
  std::memcpy(g_own_name, posix_name.c_str(), posix_name.size() + 1);
  g_own_pid.store(plat::CurrentProcessId());
}

// Maps the table under one of its names; sets *created when this call laid it out.
uintptr_t* OpenTable(const char* name, bool* created) {
  plat::SharedMemory shm;
  bool laid_out = false;
  plat::Status s = plat::SharedMemory::Open(
      name, JovpIndex::kTableBytes, plat::ShmMode::kOpenOrCreate, &shm, [&](u8* data, size_t) {
        LayOutFresh(reinterpret_cast<uintptr_t*>(data));
        laid_out = true;
      });
  if (!s.ok()) return nullptr;
  auto* table = reinterpret_cast<uintptr_t*>(shm.data());
  if (!laid_out && !StampMatches(table)) {
    // Another user of this name is a leftover of an ended process that had our pid: its addresses
    // mean nothing here.
    LayOutFresh(table);
    laid_out = true;
  }
  if (laid_out) RemoveAtExit(shm.posix_name());
  g_view_fd.Reset(shm.fd());
  shm.Leak();
  *created = laid_out;
  return table;
}

// Tables of ended processes stay behind as named objects (killed processes never remove theirs). The
// first module of a process to create its table removes those of our own user whose process has ended
// and that nobody holds any longer, so their number stays bounded.
void RemoveAbandonedTables() {
  (void)plat::RemoveSegmentsOfEndedProcesses("Global\\JovpIndex_", false);
  (void)plat::RemoveSegmentsOfEndedProcesses("JovpIndexProc_", false);
}

}  // namespace

void JovpIndex::GlobalName(char* out, size_t cap) {
  std::snprintf(out, cap, "Global\\JovpIndex_%" PRId32, static_cast<i32>(plat::CurrentProcessId()));
}

void JovpIndex::LocalName(char* out, size_t cap) {
  std::snprintf(out, cap, "JovpIndexProc_%" PRId32, static_cast<i32>(plat::CurrentProcessId()));
}

void JovpIndex::SetSlot(u32 slot, uintptr_t value) {
  uintptr_t* view = view_.load(std::memory_order_acquire);
  bool created = false;
  if (view == nullptr) {
    std::lock_guard<std::mutex> guard(g_open_mutex);
    view = view_.load(std::memory_order_acquire);
    if (view == nullptr) {
      char name[64];
      GlobalName(name, sizeof name);
      view = OpenTable(name, &created);
      if (view == nullptr) {
        LocalName(name, sizeof name);
        view = OpenTable(name, &created);
      }
      if (view == nullptr) return;
      g_inherited = nullptr;
      view_.store(view, std::memory_order_release);
      if (created) RemoveAbandonedTables();
    }
  }
  if (slot >= kSlotCount) return;
  if (slot == 0 && !created) return;
  std::atomic_ref<uintptr_t>(view[slot]).store(value, std::memory_order_release);
}

uintptr_t JovpIndex::CompareExchangeSlot(u32 slot, uintptr_t expected, uintptr_t desired) {
  if (View() == nullptr) SetSlot(0, 0);
  uintptr_t* view = View();
  if (view == nullptr || slot >= kSlotCount) return 0;
  std::atomic_ref<uintptr_t>(view[slot]).compare_exchange_strong(expected, desired, std::memory_order_acq_rel);
  return expected;
}

}  // namespace lw::foundation
