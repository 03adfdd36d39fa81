#include "exchange/stack/code_address_name.h"

namespace lw::exchange {

bool LookupCodeAddress(uintptr_t pc, CodeAddressName* out) {
  (void)pc;
  *out = CodeAddressName{};
  return false;
}

}  // namespace lw::exchange
