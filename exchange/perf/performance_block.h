// Named timing statistics of library code. A block keeps, for one name, how often the timed work ran,
// how long it took in total and at most, the spread of the durations and the six newest durations.
// All blocks of a process form one list, found through a small per-process named section, so that
// several modules of one process (each with its own copy of this library) add to the same blocks.
//
// Section "RS.ProcessWide.16.<pid>" (owner-only, one per process), 16 bytes:
//   offset 0  pointer-wide  address of the first block (0 = empty list)
//   offset 8  u64           counter frequency: ticks per second (1,000,000,000)
//
// Thread safety: FindOrCreateBlock and GetBlock may run on any thread. A block's Stop, Hit and Reset
// change it without a lock: one block is meant to be updated by one thread at a time.
#pragma once

#include <string>

#include "platform/types.h"

namespace lw::exchange {

class QornLibPerformanceBlock {
 public:
  QornLibPerformanceBlock();
  virtual ~QornLibPerformanceBlock();
  QornLibPerformanceBlock(const QornLibPerformanceBlock&) = delete;
  QornLibPerformanceBlock& operator=(const QornLibPerformanceBlock&) = delete;

  bool HasName() const { return name != nullptr; }
  void Hit() { ++Hits; }
  // Adds one timing that started at counter value `start` (PerformanceCounterNow()).
  void Stop(u64 start);
  // The i-th newest sample in ticks (0 = newest); 0 for i outside 0..SampleCount-1.
  i64 GetSample(i32 i) const;

  // The read-out by attribute: 1 name, 2 Count + Hits, 3 average seconds, 4 longest seconds, 5 the
  // local time of the longest as ctime text ("Unknown" when it cannot be converted), 6 average seconds
  // without the longest, 7 standard deviation in seconds, 100-104 the samples of slots 0-4 in seconds.
  // Any other attribute, or a block with a wrong marker: false / 0 / 0.0.
  bool GetText(i32 attribute, std::string* out) const;
  i64 GetLong(i32 attribute) const;
  f64 GetDouble(i32 attribute) const;

  // Zeroes the statistics (name, link and MaxTime stay); ResetChecked only with the right marker.
  void Reset();
  void ResetChecked();

  u32 marker;  // this build's block size; a block whose marker differs is not read
  intptr_t link = 0;  // byte distance from this block to the next one (0 = last)
  char* name = nullptr;
  u32 Hits = 0;
  i64 TotalTicks = 0;
  f64 SumSquares = 0;  // seconds squared
  u32 Count = 0;
  u32 reserved = 0;
  i64 MaxTicks = 0;
  i64 MaxTime = 0;  // seconds since 1970
  u32 SampleCount = 0;
  u32 NextSample = 0;
  i64 Samples[6] = {};

 private:
  bool Valid() const;
};

// Creates or opens this process's section once; false when it cannot be had.
bool OpenProcessWideTimer();
// Seconds of a tick count, dividing whole seconds first so that large counts keep their precision;
// 0.0 while the section is not open.
f64 TicksToSeconds(i64 ticks);
// The block with that name (case-sensitive), made at the head of the list when missing; null when the
// section cannot be opened or the name is null.
QornLibPerformanceBlock* FindOrCreateBlock(const char* name);
// The index-th block from the head (0 = head), or null.
QornLibPerformanceBlock* GetBlock(i32 index);
// Current calendar time in seconds, also stored through `out` when given.
i64 TimeNow(i64* out);

// The section's name for this process ("RS.ProcessWide.16.<pid>").
std::string ProcessWideTimerName();

}  // namespace lw::exchange
