// Names of code addresses, taken from the symbol tables of the module file that holds them. The look-up
// allocates nothing and takes no lock a crashed thread could hold, so crash handlers may use it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/types.h"

namespace lw::exchange {

struct CodeAddressName {
  char name[256] = {};         // undecorated (demangled) name, cut to fit; empty when none was found
  char rawName[256] = {};      // the symbol's name as the module's table spells it (mangled), cut to fit
  char module[256] = {};       // path of the module file, cut to fit
  uintptr_t moduleBase = 0;    // load address of the module
  uintptr_t symbolStart = 0;   // run-time address of the symbol; 0 when none was found
  u64 symbolSize = 0;          // 0 when unknown
  bool found = false;          // a symbol covers or precedes the address within its module
};

// Looks up the symbol of `pc` (for a return address pass pc - 1). False when no module holds it.
// The symbol tables of each module are read once (the module file mapped read-only) and kept; a
// look-up that finds no room to keep a module reads it for that call alone.
bool LookupCodeAddress(uintptr_t pc, CodeAddressName* out);

// Forgets the kept symbol tables when a module was unloaded since the last call, so that a module
// loaded later at the same addresses is read anew. Asks the dynamic loader, whose lock a crashed thread
// may hold: not for crash handlers.
void ForgetUnloadedModules();

}  // namespace lw::exchange
