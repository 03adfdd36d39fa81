// JovpIndex: the process's slot table. Several modules of one process (the program and the libraries it
// loads, each with its own copy of this library) find the process-wide singletons through it: the table
// lives in a named shared-memory segment whose name carries the process id, so every module of the
// process maps the same table while other processes have their own.
//
// Each slot holds 0 (unset) or an address valid in this process. Slot numbers are fixed system-wide.
// The segment is owner-only; a table left by an ended process with the same pid is detected by its
// stamp (pid and process start time) and reset.
#pragma once

#include <atomic>

#include "platform/types.h"

namespace lw::foundation {

class JovpIndex {
 public:
  // Slot numbers (no other slot is used).
  static constexpr u32 kSlotBillboard = 64;          // the process's exchange billboard
  static constexpr u32 kSlotFlowErrorHook = 92;      // FlowErrorHook replacing the own flow-error routine
  static constexpr u32 kSlotCounterList = 96;        // head of the performance-counter list
  static constexpr u32 kSlotStringLock = 100;        // the process-wide string lock word
  static constexpr u32 kSlotDebugFrames = 109;       // the debug-frame registry
  static constexpr u32 kSlotStackWalkSemaphore = 112;
  static constexpr u32 kSlotEnvironmentPool = 116;

  // Table size in bytes and number of usable slots (the last two words carry the stamp).
  static constexpr u32 kTableBytes = 4096;
  static constexpr u32 kSlotCount = kTableBytes / sizeof(uintptr_t) - 2;

  // Opens or creates the table when this module has no view yet, then stores `value` in `slot`. Slot 0
  // is written only when this call created the table, so SetSlot(0, 0) just opens it. Slots outside the
  // table are ignored.
  static void SetSlot(u32 slot, uintptr_t value);

  // The slot's value; opens the table on first use; 0 when it cannot be opened or the slot is outside.
  static uintptr_t GetSlot(u32 slot) {
    uintptr_t* view = view_.load(std::memory_order_acquire);
    if (view == nullptr) [[unlikely]] {
      SetSlot(0, 0);
      view = view_.load(std::memory_order_acquire);
      if (view == nullptr) return 0;
    }
    if (slot >= kSlotCount) return 0;
    return std::atomic_ref<uintptr_t>(view[slot]).load(std::memory_order_acquire);
  }

  // Stores `desired` when the slot holds `expected`; returns the value found (== expected on success).
  // For one-time initialisers that several modules may run at once: the first one wins, the others
  // take the winner's object.
  static uintptr_t CompareExchangeSlot(u32 slot, uintptr_t expected, uintptr_t desired);

  // The view of this module (null before the first operation or when nothing could be opened).
  static uintptr_t* View() { return view_.load(std::memory_order_acquire); }

  // The object names tried, in order, for this process (global first, then local).
  static void GlobalName(char* out, size_t cap);
  static void LocalName(char* out, size_t cap);

 private:
  friend class JovpIndexTestAccess;  // the tests' access (foundation/testing)
  friend struct JovpIndexForkHandler;  // a forked child forgets the parent's view (jovp_index.cc)

  // Forgets this module's view (the mapping stays), so the next call opens the table again.
  static void ForgetView() { view_.store(nullptr, std::memory_order_release); }

  static std::atomic<uintptr_t*> view_;
};

}  // namespace lw::foundation
