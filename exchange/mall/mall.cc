#include "exchange/mall/mall.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "exchange/mall/placed_ring_views_internal.h"
#include "exchange/ring/mapped_rings.h"
#include "platform/fd_io.h"
#include "platform/own_file.h"
#include "platform/runtime_folder.h"
#include "platform/clock.h"
#include "platform/thread_id.h"

namespace lw::exchange {
namespace {

using namespace mall;

constexpr u32 kGuardStepMs = 30;
constexpr u32 kMaxMallNumber = 64;
constexpr u64 kMemoryFloor = 1048576000ull;
constexpr u64 kDiskFloor = 1073741824ull;

u32 Load(const u8* base, u32 offset) {
  return __atomic_load_n(reinterpret_cast<const u32*>(base + offset), __ATOMIC_ACQUIRE);
}
void Store(u8* base, u32 offset, u32 value) {
  __atomic_store_n(reinterpret_cast<u32*>(base + offset), value, __ATOMIC_RELEASE);
}

// UTC packed: bits 26-31 (year - 31) mod 64, 22-25 month, 17-21 day, 12-16 hour, 6-11 minute, 0-5 second.
u32 PackedNow() {
  const time_t now = static_cast<time_t>(plat::WallClockSeconds());
  struct tm t;
  gmtime_r(&now, &t);
  const u32 year = static_cast<u32>(t.tm_year + 1900);
  return ((year - 31) % 64) << 26 | static_cast<u32>(t.tm_mon + 1) << 22 | static_cast<u32>(t.tm_mday) << 17 |
         static_cast<u32>(t.tm_hour) << 12 | static_cast<u32>(t.tm_min) << 6 | static_cast<u32>(t.tm_sec);
}

void InitRingHeader(u8* at, u32 size, u32 mode) {
  std::memset(at, 0, sizeof(RingHeader));
  auto* h = reinterpret_cast<RingHeader*>(at);
  h->size = size;
  h->record_mode = mode;
  h->record_header_size = 0;
  h->data_offset = 64;
}

constexpr u32 kHolderWaitSteps = 299;
constexpr u32 kHolderWaitStepMs = 100;

std::string Space(bool global) { return global ? "Global\\" : ""; }

bool KeepCheckedMallRings(u8* base, size_t bytes);

}  // namespace

std::atomic<u64> g_mall_rings_changed{1};
__thread PlacedRingViews t_placed_ring_views [[gnu::tls_model("initial-exec")]];

std::string MallNames::Section(u32 n) {
  return n == 0 ? std::string("Global\\ZunMall_3") : "Global\\ZunMall_3." + std::to_string(n);
}
std::string MallNames::Holder(u32 n, bool global) { return Space(global) + "ZunMall_3." + std::to_string(n); }
std::string MallNames::Bucket(const char* suffix, bool global) { return Space(global) + "zunqe2_" + suffix; }
std::string MallNames::ReplyMutex(bool global) { return Space(global) + "zunqe2_rrlb"; }
std::string MallNames::ReplyPacing(bool global) { return Space(global) + "zunqe2_rrlbev"; }
std::string MallNames::ReplyIndex(u32 n, bool global) {
  return (global ? Section(n) : std::string("ZunMall_3L")) + "_ReplyIndex";
}

MachineResources ReadMachineResources() {
  MachineResources r;
  const i64 pages = sysconf(_SC_PHYS_PAGES);
  const i64 page = sysconf(_SC_PAGESIZE);
  if (pages > 0 && page > 0) r.physical_memory = static_cast<u64>(pages) * static_cast<u64>(page);
  struct statvfs fs;
  if (statvfs(".", &fs) == 0) r.free_disk = static_cast<u64>(fs.f_bavail) * fs.f_frsize;
  return r;
}

bool Mall::ReadTriple(const u8* base, u32 offset, u32* out) {
  const u32 value = Load(base, offset);
  const u32 complement = Load(base, offset + 4);
  const u32 copy = Load(base, offset + 8);
  if ((value ^ complement) != 0xFFFFFFFFu || copy != value) return false;
  *out = value;
  return true;
}

void Mall::WriteTriple(u8* base, u32 offset, u32 value) {
  Store(base, offset + 8, value);
  Store(base, offset + 4, ~value);
  Store(base, offset, value);
}

void Mall::LayOut(u8* base, size_t bytes) {
  // The section is new and therefore zero: no need to touch (and commit) all of it.
  WriteTriple(base, kSize, static_cast<u32>(bytes));
  WriteTriple(base, kRunControl, 0);
  WriteTriple(base, kMonitorFlagsDefault, 0);
  for (u32 slot : {kServiceStopTime + 16, kAllStopTime + 16}) std::memset(base + slot, 0xFF, 16);
  Store(base, kVersion, 0);
  Store(base, kVersion + 8, 0);
  std::memcpy(base + kRunParams, kRunParamsInitial, sizeof(kRunParamsInitial));
  Store(base, kCreatedDt, PackedNow());
  Store(base, kMemberRingOffset, kMemberRingAt);
  InitRingHeader(base + kMemberRingAt, kMemberRingBytes, 1);
  Store(base, kRequestRingOffset, kRequestRingAt);
  InitRingHeader(base + kRequestRingAt, kRequestRingBytes, 1);
  Store(base, kReplyRingOffset, kReplyRingAt);
  InitRingHeader(base + kReplyRingAt, kReplyRingBytes, 1);
  for (const mall::FixedRing& f : kFixedRings) InitRingHeader(base + f.at, f.size, f.mode);
}

Mall::Mall(plat::SharedMemory shm, const MallOptions& options, bool global, u32 n)
    : shm_(std::move(shm)), options_(options), global_(global), number_(n) {}

Mall::~Mall() {
  // The doorbell is this process's own; the shared objects stay for the other users.
  if (doorbell_.valid()) {
    doorbell_ = plat::NamedEvent();
    (void)plat::NamedEvent::Unlink(doorbell_name_);
  }
  // What this process knows of the mall's rings goes with its mapping, and only it.
  if (shm_.valid()) {
    DropMappedRings(shm_.data());
    g_mall_rings_changed.fetch_add(1, std::memory_order_acq_rel);
  }
  shm_.Close(/*unlink_if_last=*/true);
  // The shared companions go with their last user (users killed before hold nothing any longer).
  for (plat::NamedEvent& e : buckets_) e = plat::NamedEvent();
  reply_pacing_ = plat::NamedEvent();
  reply_mutex_ = plat::NamedMutex();
  const bool held_holder = holder_.valid();
  holder_ = plat::NamedMutex();
  for (const char* b : MallNames::kBuckets) {
    (void)plat::SharedMemory::UnlinkIfUnheld(plat::NamedEvent::SegmentName(MallNames::Bucket(b, global_)));
  }
  (void)plat::SharedMemory::UnlinkIfUnheld(plat::NamedEvent::SegmentName(MallNames::ReplyPacing(global_)));
  (void)plat::SharedMemory::UnlinkIfUnheld(plat::NamedMutex::SegmentName(MallNames::ReplyMutex(global_)));
  if (held_holder) (void)plat::SharedMemory::UnlinkIfUnheld(plat::NamedMutex::SegmentName(MallNames::Holder(number_, global_)));
}

bool Mall::OpenCompanions() {
  // A companion that cannot be had is named in the log (the platform's message says which object and
  // whose it is), never a silent stop.
  auto failed = [this](const plat::Status& s) {
    if (options_.log) options_.log("Mall companion: " + s.message());
    return false;
  };
  for (int i = 0; i < 13; ++i) {
    plat::Status s = plat::NamedEvent::Create(MallNames::Bucket(MallNames::kBuckets[i], global_), true, false, &buckets_[i]);
    if (!s.ok()) return failed(s);
  }
  if (plat::Status s = plat::NamedMutex::Create(MallNames::ReplyMutex(global_), &reply_mutex_); !s.ok()) return failed(s);
  if (plat::Status s = plat::NamedEvent::Create(MallNames::ReplyPacing(global_), true, false, &reply_pacing_); !s.ok()) {
    return failed(s);
  }
  if (options_.holder) {
    if (plat::Status s = plat::NamedMutex::Create(MallNames::Holder(number_, global_), &holder_); !s.ok()) return failed(s);
  }
  const std::string ids = std::to_string(plat::CurrentProcessId()) + "." + std::to_string(plat::CurrentThreadId());
  doorbell_name_ = "Global\\Zun.Doorbell." + ids;
  plat::Status status = global_ ? plat::NamedEvent::Create(doorbell_name_, true, false, &doorbell_)
                                : plat::Status::Error("local mall");
  if (!status.ok()) {
    doorbell_name_ = "Local\\Zun.Doorbell." + ids + "." + std::to_string(status.os_error());
    if (!plat::NamedEvent::Create(doorbell_name_, true, false, &doorbell_).ok()) return false;
  }
  return true;
}

std::unique_ptr<Mall> Mall::Open(const MallOptions& options, u32 n) {
  auto log = [&](const std::string& line) {
    if (options.log) options.log(line);
  };
  // Every process of the user looks for the mall where the others do. One whose runtime folder cannot be
  // settled (another user took its name and the home folder cannot hold one) has no private names for
  // names someone else took, and would run on the local mall, where a process that comes once the name
  // is given back never looks: it does not join, and the reason with the way out is on standard error.
  if (plat::Status settled = plat::SettleRuntimeFolder(); !settled.ok()) {
    log("Mall not joined: the runtime folder cannot be settled: " + settled.message());
    log("Major problem, unable to locate/create Mall");
    return nullptr;
  }
  const size_t bytes = SectionBytes(static_cast<size_t>(sysconf(_SC_PAGESIZE)));
  for (; n < kMaxMallNumber; ++n) {
    bool laid_out = false;
    auto lay_out = [&](u8* data, size_t size) {
      log("Initialising new Mall");
      LayOut(data, size);
      laid_out = true;
    };
    plat::SharedMemory shm;
    bool global = true;
    plat::Status status =
        plat::SharedMemory::Open(MallNames::Section(n), bytes, plat::ShmMode::kOpenOrCreate, &shm, lay_out);
    if (!status.ok()) {
      global = false;
      log("Mall Create \\Global CreateFileMapping() Error=" + std::to_string(status.os_error()) + " (" +
          status.message() + ")");
      status = plat::SharedMemory::Open("ZunMall_3L", bytes, plat::ShmMode::kOpenOrCreate, &shm, lay_out);
      if (!status.ok()) {
        log("Mall Create (Local) CreateFileMapping() Error=" + std::to_string(status.os_error()) + " (" +
            status.message() + ")");
        log("Major problem, unable to locate/create Mall");
        return nullptr;
      }
    }
    std::unique_ptr<Mall> mall(new Mall(std::move(shm), options, global, n));
    u8* base = mall->base();
    if (laid_out) {
      unlink(options.startup_file.c_str());
      // Published last: openers wait for it before they believe any other word.
      WriteTriple(base, kVersion, 1);
      const MachineResources facts = options.resources ? options.resources() : MachineResources();
      std::string lines;
      if (facts.physical_memory >= 1 && facts.physical_memory < kMemoryFloor) {
        lines += "MEM1,Memory appears to be less than required 1Gb\n";
      }
      if (facts.free_disk && *facts.free_disk < kDiskFloor) {
        lines += "DISK1,Current working disk appears to have less than 1Gb free\n";
      }
      if (!lines.empty()) {
        // Never through a planted link or into a pipe; a new report is the owner's alone.
        plat::UniqueFd report;
        const plat::Status opened = plat::OpenOwnFile(options.startup_file, plat::OwnFileOpen::kAppend, &report);
        if (!opened.ok() || !plat::WriteAll(report.Get(), lines.data(), lines.size())) {
          log("Startup report not written: " + (opened.ok() ? options.startup_file : opened.message()));
        }
      }
    } else {
      if (Load(base, kOwnerMark) != 0 || Load(base, kOwnerMark + 4) != 0) {
        // Marked as held: in use only while its holder lives, which the holder mutex shows.
        plat::NamedMutex probe;
        if (!plat::NamedMutex::OpenExisting(MallNames::Holder(n, global), &probe).ok()) {
          log("Mall " + std::to_string(n) + " has no holder; trying the next one");
          if (!global) break;
          continue;
        }
        Store(base, kOwnerMark, 0);
        for (u32 i = 0; i < kHolderWaitSteps; ++i) plat::SleepMs(kHolderWaitStepMs);
      }
      log("Using existing Mall");
      u32 version = 0;
      u32 waited = 0;
      while (!(ReadTriple(base, kVersion, &version) && version != 0) && waited < options.version_wait_ms) {
        plat::SleepMs(1);
        ++waited;
      }
      if (version == 0) {
        // Its creator died before publishing: leave it and take the next number.
        log("Mall " + std::to_string(n) + " was never initialised; trying the next one");
        continue;
      }
    }
    // The rings are placed and checked once: the views kept here are what every later getter hands out.
    if (!KeepCheckedMallRings(base, mall->bytes())) {
      log("Major problem, unable to locate/create Mall");
      return nullptr;
    }
    if (!mall->OpenCompanions()) {
      log("Unable to create the events of the Mall");
      return nullptr;
    }
    return mall;
  }
  log("Major problem, unable to locate/create Mall");
  return nullptr;
}

namespace {

// RingInImage's view, for a ring the mall does not keep.
Ring RingView(u8* base, size_t bytes, u32 at) {
  if (base == nullptr || at % 4 != 0 || static_cast<size_t>(at) + sizeof(RingHeader) > bytes) {
    return Ring(nullptr, nullptr, nullptr, nullptr);
  }
  return Ring(reinterpret_cast<RingHeader*>(base + at), nullptr, base, base + bytes);
}

// The slots of the mall's rings in its owner of mapped rings: the three the header places, then the
// fixed ones.
constexpr u32 kPlacedRingWords[3] = {kMemberRingOffset, kRequestRingOffset, kReplyRingOffset};
constexpr size_t kFixedRingSlot = std::size(kPlacedRingWords);
constexpr size_t kMallRingSlots = kFixedRingSlot + std::size(kFixedRings);

// The mall's rings, each place and size read once, in slot order, or none when any is unsound: a ring
// must lie inside the image with its data right after its header (data offset 64), apart from the others
// and from the mall header (a ring over another's lock word or positions would let appends to one corrupt
// or block the other). The views carry their data area as checked, never reading the offset again.
std::vector<Ring> ReadMallRings(u8* base, size_t bytes) {
  std::vector<Ring> rings;
  if (base == nullptr || bytes < kHeaderBytes) return rings;
  rings.reserve(kMallRingSlots);
  std::vector<std::pair<u64, u64>> spans = {{0, kHeaderBytes}};
  auto add = [&](u32 at) {
    if (at % 4 != 0 || static_cast<u64>(at) + sizeof(RingHeader) > bytes || Load(base, at + 44) != 64) return false;
    const Ring ring(reinterpret_cast<RingHeader*>(base + at), base + at + sizeof(RingHeader), base, base + bytes);
    if (!ring.valid()) return false;
    spans.emplace_back(at, static_cast<u64>(at) + 64 + ring.size());
    rings.push_back(ring);
    return true;
  };
  for (u32 word : kPlacedRingWords) {
    if (!add(Load(base, word))) return {};
  }
  for (const mall::FixedRing& f : kFixedRings) {
    if (!add(f.at)) return {};
  }
  std::sort(spans.begin(), spans.end());
  for (size_t i = 1; i < spans.size(); ++i) {
    if (spans[i].first < spans[i - 1].second) return {};
  }
  return rings;
}

// The bytes ahead of the request and reply rings' write positions whose first writes a new mapping pays
// at once: a few hundred requests' worth.
constexpr u32 kFirstWritesAtMapping = 128u << 10;

// Hands the checked views of the mall's rings to the owner of what this process knows of them, by the
// mapping's address; false when the image is unsound.
bool KeepCheckedMallRings(u8* base, size_t bytes) {
  const std::vector<Ring> rings = ReadMallRings(base, bytes);
  if (rings.size() != kMallRingSlots) return false;
  KeepMappedRings(base, bytes, rings.data(), rings.size());
  // A process that has just mapped the mall appends and reads first where the request and reply rings'
  // traffic is now: the stretch there is entered and its first writes paid here, once per mapping, rather
  // than inside its first requests, where on some machines they cost most of a millisecond. (No thread
  // of this process uses the new mapping yet; the bytes seen by other processes do not change.)
  for (const size_t slot : {size_t{kRequestRingSlot}, size_t{kReplyRingSlot}}) {
    const Ring& ring = rings[slot];
    const u32 at = ring.WritePos();
    PrefaultRingAhead(ring.data(), ring.size(), at, 0);
    FirstWritesAhead(ring.data(), ring.size(), at, kFirstWritesAtMapping);
  }
  g_mall_rings_changed.fetch_add(1, std::memory_order_acq_rel);
  return true;
}

}  // namespace

Ring Mall::RingInImage(u8* base, size_t bytes, u32 at) { return RingView(base, bytes, at); }

Ring Mall::RingAt(u32 at) const { return RingView(base(), bytes(), at); }

namespace {

// A mall without an owner of its rings (or a word that places none of the three) reads the ring's
// place from the shared word and checks it on every call.
[[gnu::noinline]] Ring RingPlacedByWord(u8* base, size_t bytes, u32 offset_word) {
  return RingView(base, bytes, Load(base, offset_word));
}


static_assert(std::is_trivially_copyable_v<Ring> && std::is_trivially_destructible_v<Ring>);
static_assert(std::size(kPlacedRingWords) == kPlacedRingSlots &&
              kPlacedRingWords[kMemberRingSlot] == kMemberRingOffset &&
              kPlacedRingWords[kRequestRingSlot] == kRequestRingOffset &&
              kPlacedRingWords[kReplyRingSlot] == kReplyRingOffset);

// The slow road of the ring getter: the owner's views copied for this thread, null when no owner keeps
// the mall's rings.
const Ring* LookUpPlacedRing(const u8* base, size_t slot) {
  PlacedRingViews& seen = t_placed_ring_views;
  // Read before the views: an owner that comes or goes meanwhile makes the copies stale at once.
  const u64 changed = MallRingsChanged();
  // No count stands for copies half taken or of no owner, whatever the mall's address.
  seen.changed = 0;
  for (size_t i = 0; i < kPlacedRingSlots; ++i) {
    const Ring* kept = KeptMappedRing(base, i);
    if (kept == nullptr) return nullptr;
    new (seen.views[i]) Ring(*kept);
  }
  seen.changed = changed;
  seen.base = base;
  return &seen.view(slot);
}

// Out of line, so that the getter's common road stays short.
[[gnu::noinline]] Ring RingNotSeen(u8* base, size_t bytes, u32 offset_word, size_t slot) {
  if (slot < kPlacedRingSlots) {
    if (const Ring* kept = LookUpPlacedRing(base, slot)) return *kept;
  }
  return RingPlacedByWord(base, bytes, offset_word);
}

}  // namespace

// A request asks for these views several times, so the common road is a leaf: the slot by one
// subtraction and rotation (the placing words are consecutive, and any other word lands out of range), the
// thread's copies checked, one view copied out.
static_assert(kRequestRingOffset == kMemberRingOffset + 4 && kReplyRingOffset == kMemberRingOffset + 8);
Ring Mall::RingAtWord(u32 offset_word) const {
  const u32 slot = std::rotr(offset_word - kMemberRingOffset, 2);
  const PlacedRingViews& seen = t_placed_ring_views;
  if (slot < kPlacedRingSlots && seen.base == base() && seen.changed == MallRingsChanged()) [[likely]] {
    return seen.view(slot);
  }
  return RingNotSeen(base(), bytes(), offset_word, slot < kPlacedRingSlots ? slot : kMallRingSlots);
}

Ring Mall::FixedRing(u32 index) const {
  if (index >= 8) return Ring(nullptr, nullptr, nullptr, nullptr);
  if (const Ring* kept = KeptMappedRing(base(), kFixedRingSlot + index)) return *kept;
  return RingAt(kFixedRings[index].at);
}

bool Mall::LooksSound() const { return ImageLooksSound(base(), bytes()); }

bool Mall::ImageLooksSound(u8* base, size_t bytes) { return ReadMallRings(base, bytes).size() == kMallRingSlots; }

bool Mall::ReadTimeTriple(const u8* base, u32 offset, u8 out[16]) {
  u32 value[4];
  for (u32 i = 0; i < 4; ++i) {
    value[i] = Load(base, offset + 4 * i);
    if ((value[i] ^ Load(base, offset + 16 + 4 * i)) != 0xFFFFFFFFu) return false;
    if (Load(base, offset + 32 + 4 * i) != value[i]) return false;
  }
  std::memcpy(out, value, 16);
  return true;
}

bool Mall::GetServiceStopTime(u8 out[16]) const {
  for (int i = 0; i < 1000; ++i) {
    if (ReadTimeTriple(base(), kServiceStopTime, out)) return true;
  }
  return false;
}

bool Mall::GetAllStopTime(u8 out[16]) const {
  for (int i = 0; i < 1000; ++i) {
    if (ReadTimeTriple(base(), kAllStopTime, out)) return true;
  }
  return false;
}

i32 Mall::PostFixedRing(u32 index, const records::QornLibClient& record) {
  Ring ring = FixedRing(index);
  return ring.valid() ? AppendRecord(ring, record, 0, nullptr) : 0;
}

i32 Mall::ReadFixedRing(u32 index, u32* cursor, records::QornLibClient* record) const {
  if (index != 3 && index != 5 && index != 6) return 0;
  return ReadNextRecord(FixedRing(index), cursor, record, 0) & 1;
}

u32 Mall::GetVersion() const {
  u32 v = 0;
  for (int i = 0; i < 1000; ++i) {
    if (ReadTriple(base(), kVersion, &v)) return v;
  }
  return 0;
}

namespace {

// The bits in which any write guard's two words differ, every pair read. Unrolled over the fixed offsets:
// the serving loop asks it before each request, and a loop over the table costs it twice as much. Out
// of line, so that the waiting loop does not keep the 36 addresses on the stack between passes.
template <size_t... I>
[[gnu::noinline]] u32 WriteGuardsDiffer(const u8* b, std::index_sequence<I...>) {
  return ((Load(b, kWriteGuards[I]) ^ Load(b, kWriteGuards[I] + 4)) | ...);
}

}  // namespace

i32 Mall::WaitWriteGuards() const {
  const u8* const b = base();
  for (u32 waited = 0;; waited += kGuardStepMs) {
    // Every pair is read in each pass (a pass that finds them all equal reads them all anyway).
    const u32 differ = WriteGuardsDiffer(b, std::make_index_sequence<std::size(kWriteGuards)>());
    if (differ == 0) return 0;
    if (waited >= options_.guard_wait_ms) {
      if (options_.log) options_.log("Mall write guards still differ; reading the run control anyway");
      return 1;
    }
    plat::SleepMs(kGuardStepMs);
  }
}

u32 Mall::GetRunControl() const {
  WaitWriteGuards();
  u32 v = 0;
  for (int i = 0; i < 1000; ++i) {
    if (ReadTriple(base(), kRunControl, &v)) return v;
  }
  return 0;
}

u32 Mall::NextSequence() {
  u32* counter = Word(kSequenceCounter);
  for (;;) {
    const u32 v = __atomic_add_fetch(counter, 1u, __ATOMIC_ACQ_REL);
    if (v == 1) {
      __atomic_add_fetch(Word(kSequenceEpoch), 1u, __ATOMIC_ACQ_REL);
      continue;
    }
    if (v != 0) return v;
  }
}

}  // namespace lw::exchange
