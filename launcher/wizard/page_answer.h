// The wizard page's answers: lines "key=value" or "key:value" separated by LF, read without trimming.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace lw::launcher {

// One answer, read. The commands keep their order in the answer.
struct PageAnswer {
  std::string user, pass, server, knsystem, installfolder;
  std::string installindex;  // empty: a connect answer, else an install answer
  enum class Command { kClose, kFindDir };
  struct Action {
    Command command;
    i32 value = 0;  // kClose: the close value (always above 0)
  };
  std::vector<Action> actions;
};

// Key before the first ':' or '=' (the whole line when neither), value after that one character;
// keys without regard to case; later lines win. "closedialog" above 0 and "finddir" become actions.
PageAnswer ParsePageAnswer(std::string_view answer);

// A decimal as the page writes it: leading white space skipped, an optional sign, the leading digits;
// none gives 0. Values beyond 32 bits are held at the nearest end.
i32 PageDecimal(std::string_view text);

// A page call "name|argument": the name before the first '|' (the whole text without one).
void SplitPageCall(std::string_view call, std::string* name, std::string* argument);

}  // namespace lw::launcher
