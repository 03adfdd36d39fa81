// Processor facts and the few platform services everything else builds on: the 64-bit
// compare-and-swap under the cross-process lock, fences, random numbers, temporary names, the
// processor count and the stack room of the calling thread.
#pragma once

#include <cstddef>

#include "platform/types.h"

namespace lw::foundation {

class RSPlatform {
 public:
  // Feature bits the library tests.
  static constexpr u32 kCpuCx8 = 1u << 8;         // 64-bit compare-and-swap
  static constexpr u32 kCpuSse = 1u << 25;        // store fence
  static constexpr u32 kCpuSse2 = 1u << 26;       // full fence
  static constexpr u32 kExtTscUsable = 1u << 27;  // time-stamp counter
  static constexpr u32 kNoCpuid = 0xFFFFFFFFu;    // CPU word when the processor cannot be asked

  // Longest name TempFileName writes, without the terminator.
  static constexpr int kTempFileNameMax = 56;

  // Probes the processor (CPUID leaf 1 and 0x80000001). The process-wide instance is built before
  // any other static object of the library, so its words can be read without checks.
  RSPlatform();
  ~RSPlatform() = default;

  static const RSPlatform& Instance();  // inline below
  u32 cpu_features() const { return cpu_features_; }
  u32 extended_features() const { return extended_features_; }

  // Atomically: when *word == (expectedHigh:expectedLow) store (newHigh:newLow) and return 1;
  // otherwise return 0 and leave the word. `word` must be 8-aligned: a word that is not is refused
  // (debug builds assert; otherwise 0, the word untouched).
  static i32 CompareExchange64(u64* word, u32 newLow, u32 newHigh, u32 expectedLow, u32 expectedHigh);

  // A full fence (a store fence) when the CPU word allows it; both return the CPU word.
  static u32 MemoryFence();
  static u32 StoreFence();

  // 32 random bits from the kernel's generator (buffered per thread, fresh after fork): fit for keys,
  // codes and ids. The process-wide rand() is never touched.
  static u32 Random32();

  // 32 pseudo-random bits from a per-thread generator seeded from Random32 (fresh after fork): for
  // retry pauses, sampling and the like, never for keys or codes.
  static u32 FastRandom32();

  // Writes "temp_<tid>_<tick>_<random>_<counter>.tmp" (at most kTempFileNameMax characters plus the
  // terminator) into `out`. The counter starts at 2 for the first name of the process. The name is
  // guessable in part: whoever creates the file must use O_CREAT|O_EXCL|O_NOFOLLOW in a private folder.
  static void TempFileName(char* out);

  // Stores the processor count into *out when out is not null: the leading digits of the
  // NUMBER_OF_PROCESSORS environment variable when it is set (0 when it holds no digits), otherwise
  // the number of online processors.
  static void ProcessorCount(u32* out);

  // Bytes between the lowest address of the calling thread's stack and a local of this function.
  static u32 StackRoomLeft();

 private:
  friend class RSPlatformTestAccess;  // the tests' access (foundation/testing)

  u32 cpu_features_ = 0;
  u32 extended_features_ = 0;
  u32 probed_cpu_ = 0;
  u32 probed_extended_ = 0;
};

inline bool IsAligned8(const void* p) { return (reinterpret_cast<uintptr_t>(p) & 7u) == 0; }

// Whether an atomic access of `size` bytes at `p` would cross a 64-byte cache line (a split lock).
inline bool CrossesCacheLine(const void* p, size_t size) {
  return (reinterpret_cast<uintptr_t>(p) % 64u) + size > 64u;
}

// The process-wide instance (constructed ahead of ordinary static objects).
extern RSPlatform g_rs_platform;
inline const RSPlatform& RSPlatform::Instance() { return g_rs_platform; }

// The fence after every lock acquisition and release: a full fence unless the CPU word says the
// processor has none. Inline because it sits on every lock path.
inline void RSPlatformLockFence() {
  u32 cpu = g_rs_platform.cpu_features();
  if (cpu != RSPlatform::kNoCpuid && (cpu & RSPlatform::kCpuSse2)) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_mfence();
#else
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
#endif
  }
}

}  // namespace lw::foundation
