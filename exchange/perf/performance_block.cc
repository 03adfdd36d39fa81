#include "exchange/perf/performance_block.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string_view>
#include <vector>

#include "exchange/perf/performance_clock.h"
#include "platform/shared_memory.h"
#include "platform/thread_id.h"

namespace lw::exchange {

namespace {

struct TimerSection {
  std::atomic<uintptr_t> first;  // the head block of the list
  u64 frequency;
};
static_assert(sizeof(TimerSection) == 16);
static_assert(offsetof(TimerSection, frequency) == 8);

std::atomic<TimerSection*> g_section{nullptr};
// Serialises opening the section and finding or making blocks in this module. Modules of one process
// each have their own: they publish a new head with a compare-and-swap, so none loses another's block.
std::mutex g_mutex;
// After fork the child has copies of the parent's blocks at the same addresses but must not write into
// the parent's section (the mapping is shared): it opens its own section and starts it from this head.
uintptr_t g_inherited_first = 0;
// The blocks this module made, which live as long as the process. The list itself is reached only
// through the shared section, where leak checkers do not look for pointers.
std::vector<QornLibPerformanceBlock*>* g_made = new std::vector<QornLibPerformanceBlock*>;

void ForgetSectionInChild() {
  TimerSection* section = g_section.load(std::memory_order_relaxed);
  if (section == nullptr) return;
  g_inherited_first = section->first.load(std::memory_order_relaxed);
  g_section.store(nullptr, std::memory_order_relaxed);
}

struct ForkRegistration {
  ForkRegistration() { pthread_atfork(nullptr, nullptr, &ForgetSectionInChild); }
} const g_fork_registration;

// Sections of ended processes stay behind as named objects (a killed process never removes its own).
// The first opener of a process removes those of our user whose process has ended and that nobody
// holds any longer, so their number stays bounded.
void RemoveAbandonedSections() {
  (void)plat::RemoveSegmentsOfEndedProcesses("RS.ProcessWide.16.", false);
}

TimerSection* Section() {
  TimerSection* section = g_section.load(std::memory_order_acquire);
  if (section != nullptr || !OpenProcessWideTimer()) return section;
  return g_section.load(std::memory_order_acquire);
}

QornLibPerformanceBlock* NextOf(const QornLibPerformanceBlock* block) {
  if (block->link == 0) return nullptr;
  return reinterpret_cast<QornLibPerformanceBlock*>(reinterpret_cast<uintptr_t>(block) +
                                                    static_cast<uintptr_t>(block->link));
}

QornLibPerformanceBlock* First(TimerSection* section) {
  return reinterpret_cast<QornLibPerformanceBlock*>(section->first.load(std::memory_order_acquire));
}

}  // namespace

std::string ProcessWideTimerName() {
  char name[48];
  std::snprintf(name, sizeof name, "RS.ProcessWide.%" PRId32 ".%" PRId32, static_cast<i32>(16),
                static_cast<i32>(plat::CurrentProcessId()));
  return name;
}

bool OpenProcessWideTimer() {
  if (g_section.load(std::memory_order_acquire) != nullptr) return true;
  std::lock_guard<std::mutex> hold(g_mutex);
  if (g_section.load(std::memory_order_acquire) != nullptr) return true;
  plat::SharedMemory shm;
  const uintptr_t inherited = g_inherited_first;
  plat::Status s = plat::SharedMemory::Open(
      ProcessWideTimerName(), sizeof(TimerSection), plat::ShmMode::kOpenOrCreate, &shm, [&](u8* data, size_t) {
        auto* fresh = reinterpret_cast<TimerSection*>(data);
        fresh->first.store(inherited, std::memory_order_relaxed);
        fresh->frequency = kPerformanceFrequency;
      });
  if (!s.ok()) return false;
  const bool created = shm.created();
  g_inherited_first = 0;
  g_section.store(reinterpret_cast<TimerSection*>(shm.Leak()), std::memory_order_release);
  if (created) RemoveAbandonedSections();
  return true;
}

f64 TicksToSeconds(i64 ticks) {
  TimerSection* section = g_section.load(std::memory_order_acquire);
  if (section == nullptr) return 0.0;
  const i64 frequency = static_cast<i64>(section->frequency);
  if (frequency <= 0) return 0.0;
  // Below one second the whole part is 0: skip the integer division (the result is the same).
  if (ticks >= 0 && ticks < frequency) return static_cast<f64>(ticks) / static_cast<f64>(frequency);
  const i64 whole = ticks / frequency;
  const i64 rest = ticks - whole * frequency;
  return static_cast<f64>(whole) + static_cast<f64>(rest) / static_cast<f64>(frequency);
}

i64 TimeNow(i64* out) {
  const i64 now = PerformanceTimeNow();
  if (out != nullptr) *out = now;
  return now;
}

QornLibPerformanceBlock* FindOrCreateBlock(const char* name) {
  if (name == nullptr) return nullptr;
  TimerSection* section = Section();
  if (section == nullptr) return nullptr;
  std::lock_guard<std::mutex> hold(g_mutex);
  for (QornLibPerformanceBlock* b = First(section); b != nullptr; b = NextOf(b)) {
    if (b->marker == sizeof(QornLibPerformanceBlock) && b->name != nullptr && std::strcmp(b->name, name) == 0) {
      return b;
    }
  }
  auto* block = new QornLibPerformanceBlock;
  block->name = ::strdup(name);
  if (block->name == nullptr) {
    delete block;
    return nullptr;
  }
  uintptr_t old = section->first.load(std::memory_order_acquire);
  do {
    block->link = old == 0 ? 0 : static_cast<intptr_t>(old - reinterpret_cast<uintptr_t>(block));
  } while (!section->first.compare_exchange_weak(old, reinterpret_cast<uintptr_t>(block), std::memory_order_acq_rel));
  g_made->push_back(block);
  return block;
}

QornLibPerformanceBlock* GetBlock(i32 index) {
  if (index < 0) return nullptr;
  TimerSection* section = Section();
  if (section == nullptr) return nullptr;
  QornLibPerformanceBlock* b = First(section);
  for (i32 i = 0; b != nullptr && i < index; ++i) b = NextOf(b);
  return b;
}

QornLibPerformanceBlock::QornLibPerformanceBlock() : marker(sizeof(QornLibPerformanceBlock)) {}

QornLibPerformanceBlock::~QornLibPerformanceBlock() { std::free(name); }

bool QornLibPerformanceBlock::Valid() const { return marker == sizeof(QornLibPerformanceBlock); }

void QornLibPerformanceBlock::Stop(u64 start) {
  const i64 d = static_cast<i64>(PerformanceCounterNow() - start);
  TotalTicks += d;
  ++Count;
  if (SampleCount < 6) {
    Samples[SampleCount++] = d;
  } else {
    const u32 slot = NextSample % 6;
    Samples[slot] = d;
    NextSample = slot == 5 ? 0 : slot + 1;
  }
  if (d >= MaxTicks) {
    MaxTicks = d;
    MaxTime = TimeNow(nullptr);
  }
  const f64 seconds = TicksToSeconds(d);
  SumSquares += seconds * seconds;
}

i64 QornLibPerformanceBlock::GetSample(i32 i) const {
  if (i < 0 || i >= 6 || static_cast<u32>(i) >= SampleCount) return 0;
  if (SampleCount < 6) return Samples[SampleCount - 1 - static_cast<u32>(i)];
  // The non-negative remainder: (NextSample - 1 - i) runs down to -6.
  const i32 slot = ((static_cast<i32>(NextSample % 6) - 1 - i) % 6 + 6) % 6;
  return Samples[slot];
}

bool QornLibPerformanceBlock::GetText(i32 attribute, std::string* out) const {
  if (!Valid() || out == nullptr) return false;
  if (attribute == 1) {
    if (name == nullptr) return false;
    *out = name;
    return true;
  }
  if (attribute == 5) {
    const time_t t = static_cast<time_t>(MaxTime);
    char buffer[64];
    struct tm local {};
    if (localtime_r(&t, &local) != nullptr && asctime_r(&local, buffer) != nullptr) {
      *out = buffer;
    } else {
      *out = "Unknown";
    }
    return true;
  }
  return false;
}

i64 QornLibPerformanceBlock::GetLong(i32 attribute) const {
  if (!Valid() || attribute != 2) return 0;
  return static_cast<i64>(Count) + static_cast<i64>(Hits);
}

f64 QornLibPerformanceBlock::GetDouble(i32 attribute) const {
  if (!Valid()) return 0.0;
  switch (attribute) {
    case 3:
      return Count == 0 ? 0.0 : TicksToSeconds(TotalTicks) / Count;
    case 4:
      return TicksToSeconds(MaxTicks);
    case 6:
      return Count < 2 ? 0.0 : TicksToSeconds(TotalTicks - MaxTicks) / (Count - 1);
    case 7: {
      if (Count == 0) return 0.0;
      const f64 total = TicksToSeconds(TotalTicks);
      // Rounding can take the variance a little below 0, where the root would not be a number.
      const f64 variance = (SumSquares - total * total / Count) / Count;
      return variance > 0.0 ? std::sqrt(variance) : 0.0;
    }
    default:
      if (attribute >= 100 && attribute <= 104) return TicksToSeconds(Samples[attribute - 100]);
      return 0.0;
  }
}

void QornLibPerformanceBlock::Reset() {
  Hits = 0;
  TotalTicks = 0;
  SumSquares = 0;
  Count = 0;
  MaxTicks = 0;
  SampleCount = 0;
  NextSample = 0;
  for (i64& s : Samples) s = 0;
}

void QornLibPerformanceBlock::ResetChecked() {
  if (Valid()) Reset();
}

}  // namespace lw::exchange
