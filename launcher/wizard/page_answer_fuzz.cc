// The page's answers come from whatever script the wizard page runs.
// fuzz-reaches: lw::launcher::PageDecimal
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "launcher/wizard/json_escape.h"
#include "launcher/wizard/page_answer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  lw::launcher::PageAnswer a = lw::launcher::ParsePageAnswer(text);
  (void)lw::launcher::PageDecimal(a.installindex);
  std::string name, arg;
  lw::launcher::SplitPageCall(text, &name, &arg);
  std::string escaped = lw::launcher::JsonEscape(text);
  // Nothing but ASCII from 32 to 127 (no double quote) leaves the escaper.
  for (const unsigned char c : escaped) {
    if (c < 32 || c > 127 || c == '"') __builtin_trap();
  }
  return 0;
}
