// Expansion of the engine work path and library names: %user%, %computername% and "%%". Pure apart
// from the name look-ups, which come through HostNames so that callers and tests can supply their own.
#pragma once

#include <functional>
#include <string>

#include "platform/status.h"

namespace lw::launcher {

struct HostNames {
  // Each fails when the name cannot be read; the variable then expands to nothing.
  std::function<plat::Status(std::string*)> user;
  std::function<plat::Status(std::string*)> computer;
};

// The platform's names: the effective user, the short upper-case host name.
HostNames SystemHostNames();

// Replaces %user% and %computername% by their safe forms, "%%" by "%"; an unknown name stays with both
// signs, a lone '%' at the very end is dropped and an unclosed last name gets its closing '%'.
std::string ExpandPathVariables(const std::string& text, const HostNames& names);

// Keeps letters, digits and '_'; every other byte becomes its signed decimal value and '_'
// ("TILL-1" -> "TILL45_1", byte 0xE9 -> "-23_").
std::string MakePathSafe(const std::string& text);

}  // namespace lw::launcher
