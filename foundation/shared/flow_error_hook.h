// The flow-error hook: another module of the process may place a function in slot 92 of the slot table
// to receive every flow-error report (flow point, code, kind, 0) in place of the library's own routine.
#pragma once

#include "platform/types.h"

namespace lw::foundation {

using FlowErrorHook = void (*)(i32 flowPoint, i32 code, i32 kind, i32 zero);

// The hook in the slot, or null when the slot is empty or its value does not lie inside a loaded module
// (a stray value is never called).
FlowErrorHook InstalledFlowErrorHook();

// Calls the installed hook with (flowPoint, code, kind, 0) and returns true, or returns false when there
// is none and the caller's own routine must run.
bool ForwardFlowError(i32 flowPoint, i32 code, i32 kind);

}  // namespace lw::foundation
