/*
 * Looks the hook up in the process's slot table on every report, so a hook set or cleared later
 * takes effect at the next call.
 */
#include "foundation/shared/flow_error_hook.h"

#include <dlfcn.h>

#include "foundation/shared/jovp_index.h"

namespace lw::foundation {

FlowErrorHook InstalledFlowErrorHook() {
  uintptr_t value = JovpIndex::GetSlot(JovpIndex::kSlotFlowErrorHook);
  if (value == 0) return nullptr;
  Dl_info info{};
  // dladdr returns 0 when no loaded object contains the address.
  if (dladdr(reinterpret_cast<void*>(value), &info) == 0 || info.dli_fbase == nullptr) return nullptr;
  return reinterpret_cast<FlowErrorHook>(value);
}

bool ForwardFlowError(i32 flowPoint, i32 code, i32 kind) {
  FlowErrorHook hook = InstalledFlowErrorHook();
  if (hook == nullptr) return false;
  hook(flowPoint, code, kind, 0);
  return true;
}

}  // namespace lw::foundation
