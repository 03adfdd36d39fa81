/*
 * Keeps a table of environment records in named shared memory, so that several processes work on
 * the same slots. Opening creates the pool or maps an existing one and publishes its address in
 * JovpIndex, where other modules of the process find it; CurrentEnvPool turns either source into a
 * view. Low numbers index their slot directly, higher ones go through a table of offsets to
 * overflow slots. StoreEnvironment and AddName write under WriterLock, while lookups take no such
 * lock.
 */
#include "exchange/environment/env_pool.h"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

#include "exchange/billboard/billboard.h"
#include "exchange/environment/env_pool_layout.h"
#include "exchange/environment/environment_fields.h"
#include "exchange/environment/zun_ctl.h"
#include "foundation/shared/jovp_index.h"
#include "platform/shared_memory.h"
#include "platform/clock.h"
#include "records/client/qorn_lib_decoder.h"
#include "records/tools/record_checks.h"

namespace lw::exchange {

using namespace envpool;

namespace {

constexpr char kPoolName[] = "Global\\ZunEnvPoola";
constexpr char kLocalPoolName[] = "ZunEnvPoola_L";
constexpr u32 kVersionWaitMs = 1000;
constexpr i32 kDefaultSetting = 5;
constexpr u32 kNameField = 110;
constexpr i32 kNameCompareMax = 199;

u32 Get(const u8* at) {
  u32 v;
  std::memcpy(&v, at, 4);
  return v;
}
void Put(u8* at, u32 v) { std::memcpy(at, &v, 4); }
// Pairs with the release store in LayOutPool: whoever reads version 1 here also sees the header
// words written before it.
u32 LoadVersion(const u8* base) { return __atomic_load_n(reinterpret_cast<const u32*>(base), __ATOMIC_ACQUIRE); }

u64 PageSize() { return static_cast<u64>(sysconf(_SC_PAGESIZE)); }

struct PoolState {
  std::mutex lock;
  std::unique_ptr<plat::SharedMemory> shm;
  std::string name;
};
PoolState& State() {
  static PoolState* state = new PoolState;  // never destroyed: the view lives as long as the process
  return *state;
}

// Counts how often LookupName had to go to a name list because the filter could not settle the
// answer.
std::atomic<u64> g_list_reads{0};

// The count a pool image was created for, from its header; -1 when the header is not believable.
i64 HeaderCount(const EnvPoolView& pool) {
  if (pool.bytes < kOverflowBase) return -1;
  const u32 slots = Get(pool.base + kSlotCountAt);
  // The lower bound is tested first, since the unsigned subtraction would wrap for a smaller
  // count.
  if (slots < kFixedSlots || slots - kFixedSlots > static_cast<u32>(kMaxCount)) return -1;
  return slots - kFixedSlots;
}

// Holds the member ring's lock of the process's billboard, when there is one: the pool's writers in all
// processes of the exchange take it, so two of them never take one slot.
class WriterLock {
 public:
  // Without a billboard or its mall nothing is locked, and the writer goes on unguarded against
  // other processes.
  WriterLock() {
    QueryExchangeBillboard* b = QueryExchangeBillboard::GetProcessBillboard();
    if (b != nullptr && b->mall() != nullptr) {
      ring_ = std::make_unique<Ring>(b->mall()->MemberRing());
      lock_ = std::make_unique<Ring::ScopedLock>(*ring_);
    }
  }

 private:
  std::unique_ptr<Ring> ring_;
  // Declared after ring_ so that it is destroyed first: the lock is released while the ring it was
  // taken on still exists.
  std::unique_ptr<Ring::ScopedLock> lock_;
};

// The difference between the two failures matters to OpenEnvPoolAt: kNone lets it try the local
// name, kUnusable ends the attempt.
enum class Opened { kPool, kUnusable, kNone };

// Maps an existing pool at its own size. kUnusable: it exists but is of another version (or its
// creator never finished), and the process works without a pool.
Opened MapExisting(const std::string& name, plat::SharedMemory* out) {
  // The size of the pool depends on a count in its own header, so one page is mapped to read that
  // count and the pool is then mapped again in full.
  const u64 page = PageSize();
  plat::SharedMemory probe;
  if (!plat::SharedMemory::Open(name, page, plat::ShmMode::kOpenExisting, &probe).ok()) return Opened::kNone;
  // Version 0 means that the creator has not finished the layout. The wait is up to 1000 sleeps of
  // 1 ms, after which a version still at 0 makes the pool unusable.
  for (u32 waited = 0; LoadVersion(probe.data()) == 0 && waited < kVersionWaitMs; ++waited) plat::SleepMs(1);
  if (LoadVersion(probe.data()) != 1) return Opened::kUnusable;
  const u32 slots = Get(probe.data() + kSlotCountAt);
  if (slots < kFixedSlots || slots - kFixedSlots > static_cast<u32>(kMaxCount)) return Opened::kUnusable;
  const u64 bytes = PoolBytes(slots - kFixedSlots, page);
  probe.Close();
  if (!plat::SharedMemory::Open(name, bytes, plat::ShmMode::kOpenExisting, out).ok()) return Opened::kUnusable;
  return LoadVersion(out->data()) == 1 ? Opened::kPool : Opened::kUnusable;
}

Opened OpenOne(const std::string& name, u32 count, plat::SharedMemory* out) {
  const u64 bytes = PoolBytes(count, PageSize());
  auto lay_out = [count](u8* base, size_t) { internal::LayOutPool(base, count); };
  plat::SharedMemory shm;
  if (plat::SharedMemory::Open(name, bytes, plat::ShmMode::kOpenOrCreate, &shm, lay_out).ok()) {
    // Only a pool created by this call is sure to have the size asked for here. One that already
    // existed is closed and mapped again by the count in its header.
    if (shm.created()) {
      *out = std::move(shm);
      return Opened::kPool;
    }
    shm.Close();
  }
  // Made by another process, perhaps for another count: use it as its creator sized it.
  return MapExisting(name, out);
}

}  // namespace

// With a count of 10, both bounds are kFixedSlots + 10 and the first overflow slot starts 40 bytes
// past kOverflowBase, four bytes for each extra slot. The version has to be stored last, because
// other processes take it as the sign that the header is complete.
void internal::LayOutPool(u8* base, u32 count) {
  Put(base + kWord4At, 8);
  Put(base + kWord8At, 0);
  Put(base + kSlotCountAt, count + kFixedSlots);
  Put(base + kNumberBoundAt, count + kFixedSlots);
  Put(base + kFirstOverflowAt, kOverflowBase + 4 * count);
  __atomic_store_n(reinterpret_cast<u32*>(base + kVersionAt), 1u, __ATOMIC_RELEASE);
}

void internal::OpenEnvPoolAt(const char* ctl_path, const std::string& name, const std::string& local_name) {
  PoolState& s = State();
  std::lock_guard<std::mutex> hold(s.lock);
  if (s.shm != nullptr) return;
  // Another module of this process may have mapped it already.
  if (foundation::JovpIndex::GetSlot(foundation::JovpIndex::kSlotEnvironmentPool) != 0) return;
  const u32 count = static_cast<u32>(ReadEnvironmentCountFile(ctl_path));
  auto shm = std::make_unique<plat::SharedMemory>();
  std::string used = name;
  Opened opened = OpenOne(name, count, shm.get());
  // The local name is tried only when the first pool could neither be created nor opened. A pool
  // of another version does not lead here, and the process then has none.
  if (opened == Opened::kNone) {
    used = local_name;
    opened = OpenOne(local_name, count, shm.get());
  }
  if (opened != Opened::kPool) return;
  s.name = used;
  foundation::JovpIndex::SetSlot(foundation::JovpIndex::kSlotEnvironmentPool, reinterpret_cast<uintptr_t>(shm->data()));
  s.shm = std::move(shm);
}

void OpenEnvPool() { internal::OpenEnvPoolAt("zun.ctl", kPoolName, kLocalPoolName); }

// Returns 0 whether or not a pool could be opened, so callers have to check the view itself.
i32 EnsureEnvPool() {
  if (!CurrentEnvPool().valid()) OpenEnvPool();
  return 0;
}

EnvPoolView CurrentEnvPool() {
  PoolState& s = State();
  {
    std::lock_guard<std::mutex> hold(s.lock);
    if (s.shm != nullptr) return {s.shm->data(), s.shm->size()};
  }
  // Mapped by another module of the process: its size follows from the header it was created with.
  auto* base = reinterpret_cast<u8*>(foundation::JovpIndex::GetSlot(foundation::JovpIndex::kSlotEnvironmentPool));
  // The version is checked before the header is used; anything but 1 gives an empty view, which
  // callers see as invalid.
  if (base == nullptr || LoadVersion(base) != 1) return {};
  const u32 slots = Get(base + kSlotCountAt);
  if (slots < kFixedSlots || slots - kFixedSlots > static_cast<u32>(kMaxCount)) return {};
  return {base, static_cast<size_t>(PoolBytes(slots - kFixedSlots, PageSize()))};
}

// Number 7, if below kFixedSlots, lies 7 * kSlotBytes past kFixedSlotsAt. Higher numbers read an
// offset from the table first. Either way the slot has to carry the number itself, so an unused
// slot gives null.
u8* internal::FindSlotIn(const EnvPoolView& pool, i32 number) {
  if (!pool.valid() || number <= 0 || pool.bytes < kOverflowBase) return nullptr;
  const u32 n = static_cast<u32>(number);
  if (n < kFixedSlots) {
    u8* slot = pool.base + kFixedSlotsAt + n * kSlotBytes;
    return Get(slot + kSlotNumberAt) == n ? slot : nullptr;
  }
  const i64 count = HeaderCount(pool);
  if (count < 0) return nullptr;
  const u32 bound = Get(pool.base + kNumberBoundAt);
  const u64 first = Get(pool.base + kFirstOverflowAt);
  if (n >= bound || n >= kOffsetTableBase + count || first == 0) return nullptr;
  const u64 entry_at = kOffsetTableAt + 4ull * n;
  if (entry_at + 4 > pool.bytes) return nullptr;
  const u64 offset = Get(pool.base + entry_at);
  // The offset comes from shared memory, so it is held against the pool's limits before it becomes
  // a pointer. The sum is done in 64 bits and cannot wrap.
  if (offset == 0 || offset < kOverflowBase || offset + kSlotBytes > pool.bytes) return nullptr;
  u8* slot = pool.base + offset;
  return Get(slot + kSlotNumberAt) == n ? slot : nullptr;
}

u8* FindEnvSlot(i32 number) {
  if (number <= 0) return nullptr;
  EnsureEnvPool();
  return internal::FindSlotIn(CurrentEnvPool(), number);
}

// The caller holds the writers' lock, because finding a free slot and taking it are separate
// steps. An environment that already has a slot keeps its setting; only its record and flags are
// renewed.
void internal::StoreIn(const EnvPoolView& pool, records::QornLibClient& entry) {
  i32 number = 0;
  if (!pool.valid() || !entry.GetLong(kEnvironmentNumber, &number, 0) || number < 1) return;
  const u32 n = static_cast<u32>(number);
  u8* slot = FindSlotIn(pool, number);
  if (slot == nullptr) {
    if (n < kFixedSlots) {
      slot = pool.base + kFixedSlotsAt + n * kSlotBytes;
    } else {
      const i64 count = HeaderCount(pool);
      if (count < 0) return;
      const u32 bound = Get(pool.base + kNumberBoundAt);
      const u64 first = Get(pool.base + kFirstOverflowAt);
      const u64 entry_at = kOffsetTableAt + 4ull * n;
      if (n >= bound || n >= kOffsetTableBase + count || entry_at + 4 > pool.bytes || first < kOverflowBase) return;
      // An offset is already entered although the lookup failed, so the slot behind it does not
      // carry this number. The entry is left as it is and nothing is stored.
      if (Get(pool.base + entry_at) != 0) return;
      // Takes the first overflow slot whose number is 0 and enters its offset in the table. When
      // all are taken, the environment is not stored.
      for (i64 i = 0; i < count; ++i) {
        const u64 at = first + static_cast<u64>(i) * kSlotBytes;
        if (at + kSlotBytes > pool.bytes) return;
        if (Get(pool.base + at + kSlotNumberAt) == 0) {
          slot = pool.base + at;
          Put(pool.base + entry_at, static_cast<u32>(at));
          break;
        }
      }
      if (slot == nullptr) return;
    }
    Put(slot + kSlotNumberAt, n);
    Put(slot + kSlotTakenAt, 0xFFFFFFFFu);
    i32 setting = kDefaultSetting;
    // Set again on failure, so that the default does not depend on what GetLong leaves in the
    // variable.
    if (!entry.GetLong(kEnvironmentSetting, &setting, 0)) setting = kDefaultSetting;
    Put(slot + kSlotSettingAt, static_cast<u32>(setting));
  }
  const i32 length = entry.GetTxLength();
  // A record that does not fit is left out, but the slot stays taken and the flags below are still
  // stored.
  if (length > 0 && length < static_cast<i32>(kSlotRecordBytes)) {
    std::memcpy(slot + kSlotRecordAt, entry.GetTxBuffer(), static_cast<size_t>(length));
  }
  i32 flags = 0;
  if (entry.GetLong(kEnvironmentFlags, &flags, 0)) Put(slot + kSlotFlagsAt, static_cast<u32>(flags));
}

void StoreEnvironment(records::QornLibClient& entry) {
  i32 number = 0;
  // Checked before the pool is opened, so an entry without a usable number neither creates a pool
  // nor waits for the lock.
  if (!entry.GetLong(kEnvironmentNumber, &number, 0) || number < 1) return;
  EnsureEnvPool();
  WriterLock hold;
  internal::StoreIn(CurrentEnvPool(), entry);
}

// Adds up the bytes as signed values and turns the sum into one bit. "A" is 65, 65 % 31 is 3, so
// the result is 8. A negative remainder is wrapped by the mask: -1 gives bit 31. Order does not
// count, so "AB" and "BA" share a bit; a null name counts as sum 0 and gives 1.
u32 NameBit(const char* name) {
  i32 sum = 0;
  if (name != nullptr) {
    for (const char* p = name; *p != '\0'; ++p) sum += static_cast<i8>(*p);
  }
  return 1u << ((sum % 31) & 31);
}

u64 EnvPoolSlotRef::ListReads() { return g_list_reads.load(); }

namespace {

// The slot's name list as a record buffer; false when it is empty or not a well-formed record.
bool ReadNameList(const u8* slot, records::QornLibClient* out) {
  const u32 length = Get(slot + kSlotNamesAt + 4);
  // The second word of the list is its length. Zero, as in a slot without names, fails the lower
  // limit, and the upper one keeps the record inside the slot's name area.
  if (length < 8 || length > kSlotNamesBytes) return false;
  out->AttachTxBuffer(const_cast<u8*>(slot + kSlotNamesAt), static_cast<i32>(length), 1);
  return IsValidRecord(*out) != 0;
}

bool Listed(records::QornLibClient& list, const char* name) {
  records::QornLibClientDecoder d(list.GetTxBuffer(), list.GetTxLength());
  while (d.Next()) {
    if (d.GetId() != kNameField) continue;
    const i32 n = d.GetLength() < kNameCompareMax ? d.GetLength() : kNameCompareMax;
    if (n < 0 || d.GetData() == nullptr) continue;
    // Lengths are compared before bytes, so "AB" does not match a listed "ABC".
    if (std::strlen(name) == static_cast<size_t>(n) && std::memcmp(d.GetData(), name, static_cast<size_t>(n)) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Returns 1 for a listed name, 0 for one that is surely absent and -1 when the slot cannot tell.
// If the filter is marked complete, a clear bit settles the matter: with a filter of 8, "B" (66 %
// 31 = 4, bit 16) gives 0 at once. "A" has its bit set, but other names share that bit, so the
// list has to be read.
i32 EnvPoolSlotRef::LookupName(const char* name) const {
  if (slot_ == nullptr || name == nullptr) return 0;
  const bool complete = (Get(slot_ + kSlotFilterFlagsAt) & 1u) != 0;
  if (complete && (Get(slot_ + kSlotFilterAt) & NameBit(name)) == 0) return 0;
  g_list_reads.fetch_add(1);
  records::QornLibClient list;
  if (ReadNameList(slot_, &list) && Listed(list, name)) return 1;
  return complete ? 0 : -1;
}

void EnvPoolSlotRef::AddName(const char* name) {
  if (slot_ == nullptr || name == nullptr) return;
  WriterLock hold;
  // Looked up under the lock, so that no other writer holding the same lock can change the list
  // between this check and the copy below.
  if (LookupName(name) == 1) return;
  records::QornLibClient list;
  if (!ReadNameList(slot_, &list)) {
    list.Clear();
    list.StartRecord("DATS");
  }
  list.AddCString(kNameField, name);
  // A list that has grown to the size of the name area or beyond is not copied back, so the new
  // name is dropped.
  if (list.GetTxLength() < static_cast<i32>(kSlotNamesBytes)) {
    std::memcpy(slot_ + kSlotNamesAt, list.GetTxBuffer(), static_cast<size_t>(list.GetTxLength()));
  }
}

}  // namespace lw::exchange

namespace lw::exchange::testing {

void CloseEnvPool() {
  PoolState& s = State();
  std::lock_guard<std::mutex> hold(s.lock);
  // The published address is cleared before the mapping goes, so that CurrentEnvPool does not pick
  // up a base that is no longer mapped.
  foundation::JovpIndex::SetSlot(foundation::JovpIndex::kSlotEnvironmentPool, 0);
  if (s.shm != nullptr) {
    s.shm->Close(/*unlink_if_last=*/true);
    s.shm.reset();
  }
  (void)plat::SharedMemory::Unlink(kPoolName);
  (void)plat::SharedMemory::Unlink(kLocalPoolName);
}

}  // namespace lw::exchange::testing
