// A loadable module with its own static copy of the library, standing for a second program module of
// one process: the slot-table test loads two of them and checks they all see one table.
#include "foundation/shared/jovp_index.h"

using namespace lw::foundation;

extern "C" {
__attribute__((visibility("default"))) void jovp_module_set_slot(u32 slot, uintptr_t value) {
  JovpIndex::SetSlot(slot, value);
}
__attribute__((visibility("default"))) uintptr_t jovp_module_get_slot(u32 slot) { return JovpIndex::GetSlot(slot); }
__attribute__((visibility("default"))) uintptr_t* jovp_module_view() { return JovpIndex::View(); }
}
