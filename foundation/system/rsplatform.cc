#include "foundation/system/rsplatform.h"

#include <cassert>

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "platform/clock.h"
#include "platform/thread_id.h"

namespace lw::foundation {

// Built before every ordinary static object (priority 101 runs first), since static lock objects
// and semaphores of other files read its words during their own construction.
RSPlatform g_rs_platform __attribute__((init_priority(101)));

namespace {

// Bumped in a forked child so that random bytes buffered before the fork are never handed out twice.
std::atomic<u32> g_random_generation{1};
void BumpRandomGeneration() { g_random_generation.fetch_add(1, std::memory_order_relaxed); }
struct RandomForkGuard {
  RandomForkGuard() { pthread_atfork(nullptr, nullptr, &BumpRandomGeneration); }
} const g_random_fork_guard __attribute__((init_priority(101)));

// First name of the process carries 2: the counter starts at 1 and is incremented before use.
std::atomic<i32> g_temp_counter{1};

// One kernel call fills 1 KiB: about 8 ns a value instead of a system call each.
constexpr u32 kBufferedWords = 256;
struct RandomBuffer {
  u32 words[kBufferedWords];
  u32 next = kBufferedWords;  // empty
  u32 generation = 0;
};
thread_local RandomBuffer t_random;

// The process clock's random bytes: the kernel's generator, unless a test installed a clock of its own.
void FillFromKernel(void* out, size_t len) { plat::RandomBytes(std::span<u8>(static_cast<u8*>(out), len)); }

}  // namespace

RSPlatform::RSPlatform() {
#if defined(__x86_64__) || defined(__i386__)
  // On x86-64 CPUID always exists (the flags-register ID-bit test always passes).
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d)) cpu_features_ = d;
  unsigned max_ext = __get_cpuid_max(0x80000000u, nullptr);
  if (max_ext >= 0x80000001u && __get_cpuid(0x80000001u, &a, &b, &c, &d)) extended_features_ = d;
#else
  // Other processors: fences and 64-bit compare-and-swap come from the compiler's atomics, so we
  // report them as present; there is no cycle counter we use.
  cpu_features_ = kCpuCx8 | kCpuSse | kCpuSse2;
  extended_features_ = 0;
#endif
  probed_cpu_ = cpu_features_;
  probed_extended_ = extended_features_;
}

i32 RSPlatform::CompareExchange64(u64* word, u32 newLow, u32 newHigh, u32 expectedLow, u32 expectedHigh) {
  // A 64-bit compare-and-swap on a word that is not 8-aligned may cross a cache line, which the kernel
  // traps or throttles (split lock): such words are a caller's bug (RSLockTidWord takes them).
  assert(IsAligned8(word) && "CompareExchange64 needs an 8-aligned word");
  if (!IsAligned8(word)) return 0;
  u64 expected = (static_cast<u64>(expectedHigh) << 32) | expectedLow;
  u64 desired = (static_cast<u64>(newHigh) << 32) | newLow;
  return __atomic_compare_exchange_n(word, &expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST) ? 1 : 0;
}

u32 RSPlatform::MemoryFence() {
  RSPlatformLockFence();
  return g_rs_platform.cpu_features_;
}

u32 RSPlatform::StoreFence() {
  u32 cpu = g_rs_platform.cpu_features_;
  if (cpu != kNoCpuid && (cpu & kCpuSse)) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_sfence();
#else
    __atomic_thread_fence(__ATOMIC_RELEASE);
#endif
  }
  return cpu;
}

u32 RSPlatform::Random32() {
  RandomBuffer& rb = t_random;
  u32 gen = g_random_generation.load(std::memory_order_relaxed);
  if (rb.next >= kBufferedWords || rb.generation != gen) {
    FillFromKernel(rb.words, sizeof rb.words);
    rb.next = 0;
    rb.generation = gen;
  }
  u32 v = rb.words[rb.next];
  rb.words[rb.next++] = 0;  // a value handed out is not kept in memory
  return v;
}

u32 RSPlatform::FastRandom32() {
  thread_local u64 state = 0;
  thread_local u32 state_generation = 0;
  u32 gen = g_random_generation.load(std::memory_order_relaxed);
  if (state == 0 || state_generation != gen) {
    state = (static_cast<u64>(Random32()) << 32 | Random32()) | 1;  // xorshift needs a non-zero state
    state_generation = gen;
  }
  // xorshift64*
  state ^= state >> 12;
  state ^= state << 25;
  state ^= state >> 27;
  return static_cast<u32>((state * 0x2545F4914F6CDD1Dull) >> 32);
}

void RSPlatform::TempFileName(char* out) {
  if (out == nullptr) return;
  i32 counter = g_temp_counter.fetch_add(1, std::memory_order_relaxed) + 1;
  // Each number is printed as a signed 32-bit value: 4 x 11 characters at most, 56 in all.
  std::snprintf(out, kTempFileNameMax + 1, "temp_%" PRId32 "_%" PRId32 "_%" PRId32 "_%" PRId32 ".tmp",
                static_cast<i32>(plat::CurrentThreadId()), static_cast<i32>(plat::TickCountMs()),
                static_cast<i32>(Random32()), counter);
}

void RSPlatform::ProcessorCount(u32* out) {
  if (out == nullptr) return;
  if (const char* text = std::getenv("NUMBER_OF_PROCESSORS")) {
    u32 n = 0;
    for (const char* p = text; *p >= '0' && *p <= '9'; ++p) {
      n = n * 10 + static_cast<u32>(*p - '0');
      if (n > 1000000) break;  // no machine has more; stops overflow on a silly value
    }
    *out = n;
    return;
  }
  auto online = sysconf(_SC_NPROCESSORS_ONLN);
  *out = online > 0 ? static_cast<u32>(online) : 0;
}

u32 RSPlatform::StackRoomLeft() {
  volatile char here = 0;
  auto local = reinterpret_cast<uintptr_t>(&here);
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  void* base = nullptr;
  size_t size = 0;
  int rc = pthread_attr_getstack(&attr, &base, &size);
  pthread_attr_destroy(&attr);
  if (rc != 0) return 0;
  auto low = reinterpret_cast<uintptr_t>(base);
  if (local < low) return 0;
  uintptr_t room = local - low;
  return room > UINT32_MAX ? UINT32_MAX : static_cast<u32>(room);
}

}  // namespace lw::foundation
