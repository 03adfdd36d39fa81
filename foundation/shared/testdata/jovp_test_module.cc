// A loadable module with its own static copy of the library, standing for a second program module of
// one process: the slot-table test loads two of them and checks they all see one table.
#include "foundation/shared/jovp_index.h"
#include "platform/shared_memory.h"

using namespace lw::foundation;

extern "C" {
// Each module carries its own copy of the platform layer, and with it its own shared-memory instance
// prefix: the test hands over its own, as it would to a helper program.
__attribute__((visibility("default"))) void jovp_module_set_instance(const char* prefix) {
  plat::SetShmInstancePrefix(prefix);
}
__attribute__((visibility("default"))) void jovp_module_set_slot(u32 slot, uintptr_t value) {
  JovpIndex::SetSlot(slot, value);
}
__attribute__((visibility("default"))) uintptr_t jovp_module_get_slot(u32 slot) { return JovpIndex::GetSlot(slot); }
__attribute__((visibility("default"))) uintptr_t* jovp_module_view() { return JovpIndex::View(); }
}
