// For tests that follow a refusal's way out as its reader would: the commands a message names in
// parentheses, "(rm FILE)", "(rm -r FOLDER)", "(chmod g-w|o-w|go-w PATH)", "(chown root PATH)", carried out
// in the order they stand. A test then looks at what following them led to.
#pragma once

#include <string>
#include <vector>

namespace plat::test_support {

// Carries out every such command in `text`; the paths removed go to *removed. True when any took effect.
bool FollowFixCommands(const std::string& text, std::vector<std::string>* removed);

}  // namespace plat::test_support
